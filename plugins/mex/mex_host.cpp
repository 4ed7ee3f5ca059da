#include "plugins/mex/mex_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace kelvora::mex {
namespace {

// Storage whose elements a resize leaves as the memory held them (default-initialised), so that
// an uninitialised matrix costs no pass over its memory; a zero fill is asked for explicitly.
template <class T>
struct LeftAsIsAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftAsIsAllocator<U>;
  };
  LeftAsIsAllocator() = default;
  template <class U>
  explicit LeftAsIsAllocator(const LeftAsIsAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace
}  // namespace kelvora::mex

// The array behind the opaque handle. Storage is allocated once: mxSetM may shrink the shape
// and grow it back, but never past the elements the storage holds.
struct mxArray_tag {
  kelvora::mex::ArrayClass array_class;
  std::size_t rows;
  std::size_t cols;
  // Double arrays (a sparse one: its nonzeros only).
  std::vector<double, kelvora::mex::LeftAsIsAllocator<double>> reals;
  std::vector<std::uint8_t> bytes;  // char and uint8 arrays
  bool sparse = false;

  std::size_t capacity() const {
    return array_class == kelvora::mex::ArrayClass::kDouble ? reals.size() : bytes.size();
  }
};

namespace kelvora::mex {
namespace {

// What the C functions need to know about the call in progress.
struct CallContext {
  CallMemory& memory;
  const WarningSink& warn;
  std::vector<ArrayPtr> created;  // every array the plug-in made during this call
};

// The one piece of mutable state the C interface forces on us: the call in progress on this
// thread. Set for the duration of one call only.
thread_local CallContext* current_call = nullptr;

// Hands an array the plug-in made to the call in progress, which owns it from then on.
mxArray* created(ArrayPtr array) {
  current_call->created.push_back(std::move(array));
  return current_call->created.back().get();
}

class CurrentCallScope {
 public:
  explicit CurrentCallScope(CallContext& context) : previous_(current_call) {
    current_call = &context;
  }
  ~CurrentCallScope() { current_call = previous_; }
  CurrentCallScope(const CurrentCallScope&) = delete;
  CurrentCallScope& operator=(const CurrentCallScope&) = delete;

 private:
  CallContext* previous_;
};

// Element count of a rows-by-cols array, refusing shapes whose bytes do not fit in memory.
std::size_t element_count(std::size_t rows, std::size_t cols, std::size_t element_size) {
  const std::size_t limit = std::numeric_limits<std::ptrdiff_t>::max() / element_size;
  if (cols != 0 && rows > limit / cols) throw std::length_error("array too large");
  return rows * cols;
}

// Zero-filled, or for `uninitialised` doubles left as the memory held them.
ArrayPtr make_array(ArrayClass array_class, std::size_t rows, std::size_t cols,
                    bool uninitialised = false) {
  ArrayPtr array(new mxArray{array_class, rows, cols, {}, {}, false});
  if (array_class == ArrayClass::kDouble) {
    const std::size_t count = element_count(rows, cols, sizeof(double));
    if (uninitialised) {
      array->reals.resize(count);
    } else {
      array->reals.resize(count, 0.0);
    }
  } else {
    array->bytes.resize(element_count(rows, cols, 1));
  }
  return array;
}

void check_data_size(std::size_t given, std::size_t rows, std::size_t cols) {
  if (given != rows * cols) {
    throw std::invalid_argument("array data holds " + std::to_string(given) +
                                " elements, the shape needs " + std::to_string(rows * cols));
  }
}

std::size_t element_count_of(const mxArray& array) {
  return array.rows * array.cols;
}

// Moves the array of one output slot out of the call's keeping; it must be one the call made.
ArrayPtr take_output(CallContext& context, mxArray* slot, int position) {
  auto owned = std::find_if(context.created.begin(), context.created.end(),
                            [slot](const ArrayPtr& a) { return a.get() == slot; });
  if (owned == context.created.end()) {
    throw CallError("output " + std::to_string(position) +
                    " is not an array created during the call");
  }
  ArrayPtr output = std::move(*owned);
  context.created.erase(owned);
  return output;
}

std::vector<ArrayPtr> take_outputs(CallContext& context, std::span<mxArray* const> slots,
                                   int nlhs) {
  std::vector<ArrayPtr> outputs;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    if (slots[i] == nullptr) {
      if (position <= nlhs) {
        throw CallError("output " + std::to_string(position) + " was not set by the plug-in");
      }
      outputs.emplace_back();
      continue;
    }
    outputs.push_back(take_output(context, slots[i], position));
  }
  return outputs;
}

}  // namespace

void ArrayDeleter::operator()(mxArray* array) const {
  delete array;
}

ArrayPtr make_double(std::size_t rows, std::size_t cols, std::span<const double> column_major) {
  ArrayPtr array = make_array(ArrayClass::kDouble, rows, cols);
  if (!column_major.empty()) {
    check_data_size(column_major.size(), rows, cols);
    std::copy(column_major.begin(), column_major.end(), array->reals.begin());
  }
  return array;
}

ArrayPtr make_char(std::size_t rows, std::size_t cols, std::string_view column_major) {
  check_data_size(column_major.size(), rows, cols);
  ArrayPtr array = make_array(ArrayClass::kChar, rows, cols);
  std::copy(column_major.begin(), column_major.end(), array->bytes.begin());
  return array;
}

ArrayPtr make_text(std::string_view text) {
  return make_char(1, text.size(), text);
}

ArrayPtr make_uint8(std::size_t rows, std::size_t cols,
                    std::span<const std::uint8_t> column_major) {
  ArrayPtr array = make_array(ArrayClass::kUint8, rows, cols);
  if (!column_major.empty()) {
    check_data_size(column_major.size(), rows, cols);
    std::copy(column_major.begin(), column_major.end(), array->bytes.begin());
  }
  return array;
}

ArrayPtr make_sparse(std::size_t rows, std::size_t cols, std::span<const double> column_major) {
  check_data_size(column_major.size(), rows, cols);
  ArrayPtr array(new mxArray{ArrayClass::kDouble, rows, cols, {}, {}, true});
  for (double x : column_major) {
    if (x != 0) array->reals.push_back(x);
  }
  return array;
}

ArrayClass class_of(const mxArray& array) {
  return array.array_class;
}
std::size_t rows_of(const mxArray& array) {
  return array.rows;
}
std::size_t cols_of(const mxArray& array) {
  return array.cols;
}

bool is_sparse(const mxArray& array) {
  return array.sparse;
}

std::span<const double> doubles_of(const mxArray& array) {
  if (array.array_class != ArrayClass::kDouble || array.sparse) return {};
  return std::span<const double>(array.reals).first(element_count_of(array));
}

std::span<const std::uint8_t> bytes_of(const mxArray& array) {
  if (array.array_class == ArrayClass::kDouble) return {};
  return std::span<const std::uint8_t>(array.bytes).first(element_count_of(array));
}

void print_warning(std::string_view message) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void* CallMemory::allocate(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  // A zero-byte request still gets a block of its own, so that it can be freed like any other.
  return keep(std::calloc(std::max<std::size_t>(count * size, 1), 1));
}

void* CallMemory::allocate_uninitialised(std::size_t bytes) {
  return keep(std::malloc(std::max<std::size_t>(bytes, 1)));
}

void* CallMemory::keep(void* block) {
  if (block == nullptr) return nullptr;
  blocks_.insert(block);
  ++handed_out_;
  return block;
}

void CallMemory::release(void* block) {
  if (blocks_.erase(block) != 0) std::free(block);
}

void CallMemory::reclaim_all() {
  for (void* block : blocks_) std::free(block);
  blocks_.clear();
}

std::vector<ArrayPtr> invoke(MexEntry entry, int nlhs, std::span<const mxArray* const> inputs,
                             const CallOptions& options) {
  if (nlhs < 0) throw std::invalid_argument("negative output count");
  CallMemory own_memory;
  CallMemory& memory = options.memory != nullptr ? *options.memory : own_memory;
  CallContext context{memory, options.warn, {}};
  // Even with no output requested the plug-in may fill the first slot (the caller's answer).
  std::vector<mxArray*> slots(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
  std::vector<const mxArray*> arguments(inputs.begin(), inputs.end());
  {
    CurrentCallScope scope(context);
    struct ReclaimAtEnd {
      CallMemory& memory;
      ~ReclaimAtEnd() { memory.reclaim_all(); }
    } reclaim{memory};
    // An abandoned call leaves here by exception; the context's arrays die with it.
    entry(nlhs, slots.data(), static_cast<int>(arguments.size()), arguments.data());
  }
  return take_outputs(context, slots, nlhs);
}

Plugin Plugin::load(const std::string& path) {
  // RTLD_NOW: a plug-in that needs a function this host does not provide fails here, at load
  // time, rather than in the middle of a call.
  void* raw = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (raw == nullptr) throw LoadError(dlerror());
  std::shared_ptr<void> handle(raw, [](void* h) { dlclose(h); });
  void* symbol = dlsym(raw, "mexFunction");
  if (symbol == nullptr) throw LoadError(path + ": no mexFunction entry point");
  return Plugin(std::move(handle), reinterpret_cast<MexEntry>(symbol));
}

}  // namespace kelvora::mex

// The C interface the plug-ins link against.

using kelvora::mex::ArrayClass;
using kelvora::mex::CallError;
using kelvora::mex::created;
using kelvora::mex::current_call;
using kelvora::mex::make_array;
using kelvora::mex::make_double;

extern "C" {

size_t mxGetM(const mxArray* a) {
  return a != nullptr ? a->rows : 0;
}

size_t mxGetN(const mxArray* a) {
  return a != nullptr ? a->cols : 0;
}

double* mxGetPr(const mxArray* a) {
  if (a == nullptr || a->array_class != ArrayClass::kDouble) return nullptr;
  return const_cast<double*>(a->reals.data());
}

void* mxGetData(const mxArray* a) {
  if (a == nullptr) return nullptr;
  if (a->array_class == ArrayClass::kDouble) return const_cast<double*>(a->reals.data());
  return const_cast<std::uint8_t*>(a->bytes.data());
}

bool mxIsChar(const mxArray* a) {
  return a != nullptr && a->array_class == ArrayClass::kChar;
}

bool mxIsUint8(const mxArray* a) {
  return a != nullptr && a->array_class == ArrayClass::kUint8;
}

bool mxIsDouble(const mxArray* a) {
  return a != nullptr && a->array_class == ArrayClass::kDouble;
}

// This host makes real arrays only.
bool mxIsComplex(const mxArray*) {
  return false;
}

bool mxIsSparse(const mxArray* a) {
  return a != nullptr && a->sparse;
}

int mxGetString(const mxArray* a, char* buf, mwSize buflen) {
  if (a == nullptr || buf == nullptr || a->array_class != ArrayClass::kChar) return 1;
  const std::size_t length = a->rows * a->cols;
  // All or nothing: a text cut short could name a different file or option.
  if (buflen <= 0 || length >= static_cast<std::size_t>(buflen)) return 1;
  if (length != 0) std::memcpy(buf, a->bytes.data(), length);
  buf[length] = '\0';
  return 0;
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
  if (current_call == nullptr) return nullptr;
  if (flag != mxREAL) throw CallError("mxCreateDoubleMatrix: complex arrays are not supported");
  if (m < 0 || n < 0) throw CallError("mxCreateDoubleMatrix: negative dimension");
  return created(make_double(static_cast<std::size_t>(m), static_cast<std::size_t>(n)));
}

mxArray* mxCreateUninitNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag) {
  if (current_call == nullptr) return nullptr;
  if (classid != mxDOUBLE_CLASS || flag != mxREAL) {
    throw CallError("mxCreateUninitNumericMatrix: only real double matrices are supported");
  }
  if (m < 0 || n < 0) throw CallError("mxCreateUninitNumericMatrix: negative dimension");
  return created(make_array(ArrayClass::kDouble, static_cast<std::size_t>(m),
                            static_cast<std::size_t>(n), true));
}

void mxSetM(mxArray* a, mwSize m) {
  if (a == nullptr) return;
  const std::size_t capacity = a->capacity();
  if (m < 0 || (a->cols != 0 && static_cast<std::size_t>(m) > capacity / a->cols)) {
    throw CallError("mxSetM: the new row count does not fit the array's storage");
  }
  a->rows = static_cast<std::size_t>(m);
}

void* mxCalloc(size_t n, size_t size) {
  return current_call != nullptr ? current_call->memory.allocate(n, size) : nullptr;
}

void* mxMalloc(size_t n) {
  return current_call != nullptr ? current_call->memory.allocate_uninitialised(n) : nullptr;
}

void mxFree(void* p) {
  if (current_call != nullptr) current_call->memory.release(p);
}

void mexErrMsgTxt(const char* message) {
  throw CallError(message != nullptr ? message : "");
}

void mexWarnMsgTxt(const char* message) {
  const std::string_view text = message != nullptr ? message : "";
  if (current_call != nullptr) {
    current_call->warn(text);
  } else {
    kelvora::mex::print_warning(text);
  }
}

}  // extern "C"
