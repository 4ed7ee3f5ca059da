#pragma once
// The host side of the plug-in interface: arrays, per-call memory, errors and warnings, and
// loading and calling a plug-in.
//
// The host library defines the C functions of mex_interface.h (mxGetM, mxCalloc,
// mexErrMsgTxt, ...). It is a shared library, so a plug-in loaded into any program linked
// against it resolves those functions at load time.
//
// A call runs in a context of its own: every block from mxCalloc and every array the plug-in
// creates belongs to the call. When the call returns, the arrays in the requested output slots
// pass to the caller and everything else is reclaimed. mexErrMsgTxt abandons the call: it
// throws CallError through mexFunction back to the host, which reclaims the call's memory,
// discards its outputs and rethrows to the caller. Plug-ins must not catch that exception.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "plugins/mex/mex_interface.h"

namespace kelvora::mex {

enum class ArrayClass { kDouble, kChar, kUint8 };

struct ArrayDeleter {
  void operator()(mxArray* array) const;
};
// An array owned by the host side (an input made by the caller, or an output of a call).
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;

// A real double array. `column_major` is either empty (the array is zero-filled) or holds
// exactly rows * cols elements. Throws std::invalid_argument otherwise.
ArrayPtr make_double(std::size_t rows, std::size_t cols, std::span<const double> column_major = {});
// A char array holding one byte per character (UTF-8 text is stored byte by byte).
// `column_major` holds exactly rows * cols characters.
ArrayPtr make_char(std::size_t rows, std::size_t cols, std::string_view column_major);
// A 1-by-n char row of the bytes of `text`.
ArrayPtr make_text(std::string_view text);
// A uint8 array; `column_major` is empty (zero-filled) or holds rows * cols elements.
ArrayPtr make_uint8(std::size_t rows, std::size_t cols,
                    std::span<const std::uint8_t> column_major = {});
// A real sparse double array of the rows * cols elements of `column_major`, stored the way
// the numeric environment stores sparse matrices: the data behind mxGetPr holds only the
// nonzero elements, in column-major order. This host makes sparse arrays as call inputs only.
ArrayPtr make_sparse(std::size_t rows, std::size_t cols, std::span<const double> column_major);

ArrayClass class_of(const mxArray& array);
std::size_t rows_of(const mxArray& array);
std::size_t cols_of(const mxArray& array);
bool is_sparse(const mxArray& array);
// The rows * cols elements of a full double array in column-major order; empty for other
// classes and for sparse arrays.
std::span<const double> doubles_of(const mxArray& array);
// The rows * cols elements of a char or uint8 array; empty for a double array.
std::span<const std::uint8_t> bytes_of(const mxArray& array);

// The message of an abandoned call (mexErrMsgTxt), or of a call the host could not complete.
class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A plug-in file that could not be loaded, or that has no mexFunction.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Receives the text of each mexWarnMsgTxt as it happens.
using WarningSink = std::function<void(std::string_view message)>;

// Prints "Warning: " and the message and a line end on standard error.
void print_warning(std::string_view message);

// The allocator of one call: zero-filled blocks, each freed by mxFree or all at once when the
// call ends. Blocks it did not hand out are never freed by it.
class CallMemory {
 public:
  CallMemory() = default;
  CallMemory(const CallMemory&) = delete;
  CallMemory& operator=(const CallMemory&) = delete;
  ~CallMemory() { reclaim_all(); }

  // A zero-filled block of count * size bytes; null when the size overflows or memory runs out.
  void* allocate(std::size_t count, std::size_t size);
  // A block of `bytes` bytes left as the memory held it; null when memory runs out.
  void* allocate_uninitialised(std::size_t bytes);
  // Frees a block from allocate; null and unknown pointers are ignored.
  void release(void* block);
  // Frees every block still live.
  void reclaim_all();

  std::size_t live_blocks() const { return blocks_.size(); }
  std::size_t blocks_handed_out() const { return handed_out_; }

 private:
  void* keep(void* block);

  std::unordered_set<void*> blocks_;
  std::size_t handed_out_ = 0;
};

struct CallOptions {
  WarningSink warn = print_warning;
  // When set, the call allocates from this memory (so a caller can inspect it afterwards);
  // it is reclaimed when the call ends just the same.
  CallMemory* memory = nullptr;
};

using MexEntry = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Calls `entry` with the inputs (still owned by the caller) and nlhs requested outputs.
// Returns max(nlhs, 1) slots: slots 1..nlhs hold the outputs; with nlhs = 0 the first slot
// holds what the plug-in left there (maybe nothing). Throws CallError with the plug-in's
// message when the call is abandoned, and when a requested output is missing or is not an
// array the call created; no output survives a failed call.
std::vector<ArrayPtr> invoke(MexEntry entry, int nlhs, std::span<const mxArray* const> inputs,
                             const CallOptions& options = {});

// A loaded plug-in file. Unloaded when the last owner goes.
class Plugin {
 public:
  // Loads the shared library at `path` and finds its mexFunction; throws LoadError.
  static Plugin load(const std::string& path);

  std::vector<ArrayPtr> call(int nlhs, std::span<const mxArray* const> inputs,
                             const CallOptions& options = {}) const {
    return invoke(entry_, nlhs, inputs, options);
  }

 private:
  Plugin(std::shared_ptr<void> handle, MexEntry entry)
      : handle_(std::move(handle)), entry_(entry) {}

  std::shared_ptr<void> handle_;
  MexEntry entry_;
};

}  // namespace kelvora::mex
