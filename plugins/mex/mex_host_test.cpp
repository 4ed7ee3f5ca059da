/*
 * Checks the plug-in host from both sides: arrays built with the make functions are read back
 * through the mx functions, and small plug-in bodies defined here are run through invoke. Those
 * bodies have the signature of mexFunction, so most of the call tests need no shared library. A
 * test that watches memory passes its own CallMemory in the options and reads the counters once
 * the call has ended. Errors raised inside a plug-in body reach the test as CallError.
 */
#include "plugins/mex/mex_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelvora::mex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lets a test write its inputs as a braced list and leave the options out. The returned ArrayPtr
// values own the outputs, so a test that ignores the result frees them at once.
std::vector<ArrayPtr> call(MexEntry entry, int nlhs, const std::vector<const mxArray*>& inputs,
                           const CallOptions& options = {}) {
  return invoke(entry, nlhs, inputs, options);
}

// Runs the entry with no inputs, so it sees nrhs as 0. The fallback text makes a call that failed
// to throw show up as a mismatch in the caller's comparison; an exception other than CallError
// passes through.
std::string call_error(MexEntry entry, int nlhs, const CallOptions& options = {}) {
  try {
    call(entry, nlhs, {}, options);
  } catch (const CallError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MexArrays, ClassesShapesAndStorageOrder) {
  const double reals[] = {1, 2, 3, 4, 5, 6};
  const std::uint8_t bytes[] = {10, 30, 20, 40};
  // Data is given column by column: the columns here are 1 2, 3 4 and 5 6.
  ArrayPtr d = make_double(2, 3, reals);
  ArrayPtr c = make_char(2, 2, "acbd");
  ArrayPtr u = make_uint8(2, 2, bytes);
  ArrayPtr empty = make_uint8(0, 0);
  // The sparse maker takes the full 2-by-3 data, zeros included. The 5 at index 1 is row 2 of
  // column 1, and the 7 at index 4 is row 1 of column 3.
  ArrayPtr sparse = make_sparse(2, 3, std::vector<double>{0, 5, 0, 0, 7, 0});

  struct Case {
    const mxArray* array;
    size_t m, n;
    bool is_char, is_uint8, has_reals, is_sparse;
  } cases[] = {{d.get(), 2, 3, false, false, true, false},
               {c.get(), 2, 2, true, false, false, false},
               {u.get(), 2, 2, false, true, false, false},
               {empty.get(), 0, 0, false, true, false, false},
               {sparse.get(), 2, 3, false, false, true, true}};
  for (const Case& k : cases) {
    EXPECT_EQ(mxGetM(k.array), k.m);
    EXPECT_EQ(mxGetN(k.array), k.n);
    EXPECT_EQ(mxIsChar(k.array), k.is_char);
    EXPECT_EQ(mxIsUint8(k.array), k.is_uint8);
    EXPECT_EQ(mxIsDouble(k.array), k.has_reals);
    EXPECT_EQ(mxIsSparse(k.array), k.is_sparse);
    EXPECT_FALSE(mxIsComplex(k.array));
    // The char and uint8 arrays must give null here, while the sparse one gives a pointer to its
    // stored nonzeros.
    EXPECT_EQ(mxGetPr(k.array) != nullptr, k.has_reals);
  }
  EXPECT_EQ(mxGetPr(d.get())[3], 4.0);  // element (2,2) in column-major order
  EXPECT_EQ(static_cast<const std::uint8_t*>(mxGetData(u.get()))[1], 30);
  // Six values for a 2-by-2 shape: the data length has to equal rows times columns.
  EXPECT_THROW(make_double(2, 2, reals), std::invalid_argument);
}

TEST(MexArrays, ASparseArrayHoldsOnlyItsNonzerosBehindGetPr) {
  // As in the numeric environment: a plug-in that reads rows * cols values from mxGetPr of a
  // sparse array reads past its data, which is why plug-ins must ask mxIsSparse first.
  ArrayPtr a = make_sparse(1, 8, std::vector<double>{0, 0, 0, 3, 0, 0, 0, -1});
  EXPECT_EQ(mxGetM(a.get()), 1u);
  EXPECT_EQ(mxGetN(a.get()), 8u);
  // The nonzeros of columns 4 and 8 sit side by side at indexes 0 and 1.
  EXPECT_EQ(mxGetPr(a.get())[0], 3.0);
  EXPECT_EQ(mxGetPr(a.get())[1], -1.0);
  EXPECT_TRUE(is_sparse(*a));
  // doubles_of gives an empty span for a sparse array although mxGetPr is not null, so host code
  // cannot mistake the packed nonzeros for rows * cols elements.
  EXPECT_TRUE(doubles_of(*a).empty());
  // Being sparse is a matter of storage, not of values or of shape.
  EXPECT_FALSE(is_sparse(*make_double(1, 8)));
  EXPECT_THROW(make_sparse(2, 2, std::vector<double>{1, 2}), std::invalid_argument);
}

TEST(MexArrays, SetMShrinksWithoutTouchingDataAndNeverGrowsPastStorage) {
  const double reals[] = {1, 2, 3, 4, 5, 6};
  ArrayPtr a = make_double(3, 2, reals);
  // Kept to show that a change of the row count does not move the storage.
  const double* data = mxGetPr(a.get());

  mxSetM(a.get(), 1);
  EXPECT_EQ(mxGetM(a.get()), 1u);
  EXPECT_EQ(mxGetN(a.get()), 2u);
  EXPECT_EQ(mxGetPr(a.get()), data);
  // One row of two columns now covers the first two stored values. The old first row was 1 and 4,
  // so a plug-in that wants to keep it must move the elements itself.
  EXPECT_THAT(doubles_of(*a), ElementsAre(1, 2));  // the first rows*cols stored elements

  mxSetM(a.get(), 3);  // back within the storage it has
  EXPECT_THAT(doubles_of(*a), ElementsAre(1, 2, 3, 4, 5, 6));
  // Four rows of two columns need 8 elements and the storage has 6. After both refusals the count
  // is still 3.
  EXPECT_THROW(mxSetM(a.get(), 4), CallError);
  EXPECT_THROW(mxSetM(a.get(), -1), CallError);
  EXPECT_EQ(mxGetM(a.get()), 3u);
}

TEST(MexArrays, GetStringCopiesAllOrNothing) {
  ArrayPtr text = make_text("sorted");
  ArrayPtr square = make_char(2, 2, "acbd");  // rows "ab" and "cd"
  ArrayPtr number = make_double(1, 1);
  ArrayPtr empty = make_text("");
  struct Case {
    const mxArray* array;
    mwSize buflen;
    int status;
    std::string buffer;  // what the 8-byte buffer, filled with '#', reads as afterwards
  } cases[] = {
      {text.get(), 7, 0, "sorted"},      // exactly fits with its terminator
      {text.get(), 6, 1, "########"},    // one byte short: nothing copied
      {square.get(), 5, 0, "acbd"},      // column by column
      {number.get(), 8, 1, "########"},  // not text
      {empty.get(), 1, 0, ""},          {empty.get(), 0, 1, "########"},
  };
  for (const Case& k : cases) {
    // Refilled for each case. The ninth byte ends the string, so an untouched buffer reads as
    // eight '#' characters.
    char buffer[9] = "########";
    EXPECT_EQ(mxGetString(k.array, buffer, k.buflen), k.status) << k.buffer;
    EXPECT_EQ(std::string(buffer), k.buffer);
  }
}

// Leaves two of its three blocks unfreed so that the host has something to reclaim. The zero-size
// request counts as a block handed out too.
void allocate_three_free_one(int, mxArray*[], int, const mxArray*[]) {
  auto* a = static_cast<unsigned char*>(mxCalloc(100, 1));
  void* b = mxCalloc(3, sizeof(double));
  mxCalloc(0, 8);
  if (a[99] != 0) mexErrMsgTxt("not zero-filled");
  mxFree(b);
}

// A plug-in that writes every element of an uninitialised block and of an uninitialised 3-by-2
// result before it reads them, then keeps the result's first row (columns moved together).
void fill_uninitialised(int, mxArray* plhs[], int, const mxArray*[]) {
  auto* block = static_cast<double*>(mxMalloc(4 * sizeof(double)));
  mxMalloc(0);
  mxArray* result = mxCreateUninitNumericMatrix(3, 2, mxDOUBLE_CLASS, mxREAL);
  for (int i = 0; i < 4; ++i) block[i] = i;
  double* data = mxGetPr(result);
  // Gives 0, 11, 22, 33, 40, 51. The first row is therefore 0 and 33, and 33 has to move from
  // index 3 to index 1 to lie within the two elements left after mxSetM.
  for (int i = 0; i < 6; ++i) data[i] = block[i % 4] + 10 * i;
  data[1] = data[3];  // column 2 moves next to column 1
  mxSetM(result, 1);
  plhs[0] = result;
}

TEST(MexCall, UninitialisedResultAndBlockKeepWhatThePluginWrote) {
  CallMemory memory;
  // The test owns the CallMemory, so its counters can still be read after the call is over.
  auto outputs = call(fill_uninitialised, 1, {}, {.memory = &memory});
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(mxGetM(outputs[0].get()), 1u);
  EXPECT_EQ(mxGetN(outputs[0].get()), 2u);
  EXPECT_THAT(doubles_of(*outputs[0]), ElementsAre(0, 33));
  // The two mxMalloc blocks, the zero-size one among them; the result matrix is not counted.
  EXPECT_EQ(memory.blocks_handed_out(), 2u);
  EXPECT_EQ(memory.live_blocks(), 0u);  // reclaimed when the call returned
}

// A plug-in receives nothing but arrays, so the class and the complexity flag travel as two
// doubles in the first input.
void uninitialised_of_class(int, mxArray* plhs[], int, const mxArray* prhs[]) {
  const auto classid = static_cast<mxClassID>(mxGetPr(prhs[0])[0]);
  const auto flag = static_cast<mxComplexity>(mxGetPr(prhs[0])[1]);
  plhs[0] = mxCreateUninitNumericMatrix(2, 2, classid, flag);
}

TEST(MexCall, UninitialisedMatricesAreRealDoubleOnly) {
  const struct {
    mxClassID classid;
    mxComplexity flag;
  } refused[] = {{mxUINT8_CLASS, mxREAL}, {mxCHAR_CLASS, mxREAL}, {mxDOUBLE_CLASS, mxCOMPLEX}};
  for (const auto& k : refused) {
    const double args[] = {static_cast<double>(k.classid), static_cast<double>(k.flag)};
    ArrayPtr in = make_double(1, 2, args);
    const mxArray* inputs[] = {in.get()};
    EXPECT_THROW(invoke(uninitialised_of_class, 1, inputs), CallError) << k.classid;
  }
  // A request that would succeed inside a call yields null here instead of an exception, because
  // no call is running to own the result.
  EXPECT_EQ(mxCreateUninitNumericMatrix(1, 1, mxDOUBLE_CLASS, mxREAL), nullptr);  // no call
  EXPECT_EQ(mxMalloc(8), nullptr);
}

// Fails while two blocks and an output are outstanding, so that the cleanup on the error path has
// both kinds to deal with.
void allocate_then_fail(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  allocate_three_free_one(nlhs, plhs, nrhs, prhs);
  plhs[0] = mxCreateDoubleMatrix(2, 2, mxREAL);
  mexErrMsgTxt("gave up");
}

TEST(MexCall, MemoryOfACallIsReclaimedWhenItReturns) {
  CallMemory memory;
  call(allocate_three_free_one, 0, {}, {.memory = &memory});
  EXPECT_EQ(memory.blocks_handed_out(), 3u);
  EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(MexCall, AbandonedCallReportsItsMessageAndReclaimsMemoryAndOutputs) {
  CallMemory memory;
  EXPECT_EQ(call_error(allocate_then_fail, 1, {.memory = &memory}), "gave up");
  EXPECT_EQ(memory.blocks_handed_out(), 3u);
  EXPECT_EQ(memory.live_blocks(), 0u);
  // The 2-by-2 output made before the error is freed with the call (LeakSanitizer checks).
}

TEST(MexCall, CallocRefusesOverflowingSizesAndOutsideACall) {
  CallMemory memory;
  // The product is about twice SIZE_MAX and does not fit in size_t. The refused request must not
  // be counted as a live block.
  EXPECT_EQ(memory.allocate(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(memory.live_blocks(), 0u);
  EXPECT_EQ(mxCalloc(1, 1), nullptr);
}

// Sets its output after both warnings, so receiving the 7 proves that mexWarnMsgTxt returned each
// time.
void warn_twice(int, mxArray* plhs[], int, const mxArray*[]) {
  mexWarnMsgTxt("first");
  mexWarnMsgTxt("second");
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(plhs[0]) = 7;
}

TEST(MexCall, WarningsGoToTheSinkAndTheCallGoesOn) {
  std::vector<std::string> warnings;
  auto outputs =
      call(warn_twice, 1, {}, {.warn = [&](std::string_view w) { warnings.emplace_back(w); }});
  EXPECT_THAT(warnings, ElementsAre("first", "second"));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_THAT(doubles_of(*outputs[0]), ElementsAre(7));
}

// Without a sink the host adds the "Warning: " prefix and a line end. Capturing has to start
// before the call.
TEST(MexCall, DefaultWarningIsPrintedOnStandardError) {
  testing::internal::CaptureStderr();
  call(warn_twice, 1, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: first\nWarning: second\n");
}

// Copies its inputs' shapes into a 1-by-2 result and sets as many outputs as its first
// input says (0 to 2), so the host's slot handling can be probed.
void set_outputs(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // The count is not tied to nlhs: with nlhs 0 and a count of 1 it still writes plhs[0], so the
  // host must provide that slot even when no output is requested.
  const int count = static_cast<int>(*mxGetPr(prhs[0]));
  for (int i = 0; i < count; ++i) {
    plhs[i] = mxCreateDoubleMatrix(1, 2, mxREAL);
    mxGetPr(plhs[i])[0] = nrhs;
    mxGetPr(plhs[i])[1] = nlhs;
  }
  mxCreateDoubleMatrix(3, 3, mxREAL);  // a temporary the call never hands out
}

TEST(MexCall, OutputSlots) {
  ArrayPtr zero = make_double(1, 1, std::vector<double>{0});
  ArrayPtr one = make_double(1, 1, std::vector<double>{1});
  ArrayPtr two = make_double(1, 1, std::vector<double>{2});

  // No output requested: the first slot still carries what the plug-in left there.
  auto answer = call(set_outputs, 0, {one.get()});
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_NE(answer[0], nullptr);
  // One input and no requested output, as the plug-in saw them.
  EXPECT_THAT(doubles_of(*answer[0]), ElementsAre(1, 0));
  // The result still has one entry when the plug-in leaves the slot unset, and that entry is null.
  // Code that reads the outputs must test for it.
  EXPECT_EQ(call(set_outputs, 0, {zero.get()})[0], nullptr);

  auto both = call(set_outputs, 2, {two.get(), one.get()});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_THAT(doubles_of(*both[1]), ElementsAre(2, 2));

  // Two outputs requested but one set: a missing requested output is an error here, unlike the
  // unset slot with nlhs 0 above.
  EXPECT_THROW(call(set_outputs, 2, {one.get()}), CallError);  // second output never set
}

void return_input(int, mxArray* plhs[], int, const mxArray* prhs[]) {
  plhs[0] = const_cast<mxArray*>(prhs[0]);
}

// Accepting an input as an output would give one array two owners, the caller and the returned
// ArrayPtr, and it would be freed twice.
TEST(MexCall, AnOutputMustBeAnArrayTheCallCreated) {
  ArrayPtr input = make_double(1, 1);
  try {
    call(return_input, 1, {input.get()});
    ADD_FAILURE() << "no error";
  } catch (const CallError& e) {
    EXPECT_THAT(e.what(), HasSubstr("not an array created during the call"));
  }
  EXPECT_EQ(mxGetM(input.get()), 1u);  // still the caller's
}

// The number of inputs picks the bad request: none asks for -1 rows, one asks for a complex 1-by-1
// matrix.
void create_bad(int, mxArray*[], int nrhs, const mxArray*[]) {
  mxCreateDoubleMatrix(nrhs == 0 ? -1 : 1, 1, nrhs == 0 ? mxREAL : mxCOMPLEX);
}

TEST(MexCall, CreateDoubleMatrixRefusesNegativeSizesAndComplexData) {
  // Its content is never read; it is there to make nrhs 1.
  ArrayPtr any = make_double(0, 0);
  EXPECT_THAT(call_error(create_bad, 0), HasSubstr("negative"));
  EXPECT_THROW(call(create_bad, 0, {any.get()}), CallError);
}

TEST(MexPlugin, LoadFailuresAreReported) {
  // The environment variable takes precedence over the directory compiled in.
  const char* bin = std::getenv("KELVORA_BIN");
  const std::string dir = bin != nullptr ? bin : KELVORA_BIN_DIR;
  EXPECT_THROW(Plugin::load(dir + "/no_such_plugin.mex"), LoadError);
  try {
    Plugin::load(dir + "/libkelvora_mexhost.so");  // a shared library without the entry point
    ADD_FAILURE() << "loaded";
  } catch (const LoadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no mexFunction"));
  }
}

}  // namespace
}  // namespace kelvora::mex
