// bytespill(FILENAME, DATA): appends the bytes of the uint8 array DATA, in storage order, to
// the file FILENAME (created when missing) and returns how many bytes reached the file.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "plugins/mex/mex_interface.h"

namespace {

// Room for two bytes per character of the name, plus the terminator: enough for a host that
// stores a character in one or two bytes.
constexpr size_t kNameBytesPerCharacter = 2;

void check_arguments(int nlhs, int nrhs, const mxArray* prhs[]) {
  if (nrhs < 2) mexErrMsgTxt("Too few input arguments");
  if (nrhs > 2) mexErrMsgTxt("Too many input arguments");
  if (nlhs > 1) mexErrMsgTxt("Too many output arguments");
  if (!mxIsChar(prhs[0])) mexErrMsgTxt("FILENAME must be a string");
  if (!mxIsUint8(prhs[1])) mexErrMsgTxt("Class of data array must be uint8");
}

// The file name as a terminated text in memory from the host's per-call allocator, so that it
// is reclaimed even when the call is abandoned.
char* read_file_name(const mxArray* name) {
  const size_t characters = mxGetM(name) * mxGetN(name);
  const size_t buffer_size = kNameBytesPerCharacter * characters + 1;
  char* buffer = static_cast<char*>(mxCalloc(buffer_size, 1));
  if (buffer == nullptr) mexErrMsgTxt("Out of memory reading FILENAME");
  // Opening a name cut short would append to a different file: stop instead.
  if (mxGetString(name, buffer, static_cast<mwSize>(buffer_size)) != 0) {
    mexErrMsgTxt("FILENAME could not be read as text");
  }
  // Every character yields at least one byte, so a shorter text holds a NUL character, at
  // which the system would end the name: again a different file.
  if (strlen(buffer) < characters) mexErrMsgTxt("FILENAME must not contain a NUL character");
  return buffer;
}

struct Append {
  size_t written;  // bytes the system accepted for the file
  int error;       // error number of the first failure, 0 when none
};

// Writes the bytes in one block and closes the file. The stream is unbuffered, so the write's
// count is what the system took, not what a buffer took; the close is checked because some
// file systems report a failed write only there.
Append append_and_close(FILE* file, const void* data, size_t count) {
  setvbuf(file, nullptr, _IONBF, 0);
  // An empty array may have no data pointer at all; there is nothing to write then.
  Append result{count != 0 ? fwrite(data, 1, count, file) : 0, 0};
  if (result.written < count) result.error = errno != 0 ? errno : EIO;
  errno = 0;
  if (fclose(file) != 0 && result.error == 0) result.error = errno != 0 ? errno : EIO;
  return result;
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  check_arguments(nlhs, nrhs, prhs);

  char* name = read_file_name(prhs[0]);
  FILE* file = fopen(name, "ab");
  if (file == nullptr) mexErrMsgTxt(strerror(errno));
  mxFree(name);

  // The file is closed before the host is called again, so no host error can leak it.
  const Append append =
      append_and_close(file, mxGetData(prhs[1]), mxGetM(prhs[1]) * mxGetN(prhs[1]));
  if (append.error != 0) mexWarnMsgTxt(strerror(append.error));

  // The count is returned even when no output was asked for (it becomes the caller's answer).
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(plhs[0]) = static_cast<double>(append.written);
}
