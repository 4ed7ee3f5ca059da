#pragma once
/* The plug-in side of the numeric environment's extension interface.
 *
 * A plug-in is a shared library that exports one C entry point, mexFunction. The host (our
 * own host library, or GNU Octave) calls it with the caller's input arrays and slots for the
 * results, and provides the array and environment functions declared here. The types and
 * calling conventions match what GNU Octave 7 exports on x86-64, so one built plug-in serves
 * both hosts. Plug-ins are linked with these symbols left undefined; the host supplies them.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray; /* opaque: only the host knows its layout */
typedef int64_t mwSize;
typedef int64_t mwIndex;
typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;
/* Array classes, numbered as both hosts number them. */
typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS,
  mxSTRUCT_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxVOID_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS
} mxClassID;

#ifdef __cplusplus
typedef bool mxLogicalResult;
#else
typedef _Bool mxLogicalResult;
#endif

/* Rows and columns of an array. */
size_t mxGetM(const mxArray* a);
size_t mxGetN(const mxArray* a);
/* First element of a real double array's column-major data (only meaningful for one). */
double* mxGetPr(const mxArray* a);
/* First element of the array's data, whatever its class. */
void* mxGetData(const mxArray* a);
mxLogicalResult mxIsChar(const mxArray* a);
mxLogicalResult mxIsUint8(const mxArray* a);
/* True for an array of class double (real or complex). */
mxLogicalResult mxIsDouble(const mxArray* a);
/* True when the array holds an imaginary part. */
mxLogicalResult mxIsComplex(const mxArray* a);
/* True for a sparse array: its data holds only the nonzero elements, so mxGetPr of a sparse
 * array points at fewer than rows * columns values. */
mxLogicalResult mxIsSparse(const mxArray* a);
/* Copies the characters of a char array (column-major) and a terminator into buf.
 * Returns 0 on success; 1 when the text and its terminator do not fit in buflen bytes,
 * and then nothing is copied. */
int mxGetString(const mxArray* a, char* buf, mwSize buflen);
/* A new zero-filled real double matrix. */
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
/* A new matrix whose elements are left as the memory held them: for a plug-in that writes
 * every element it returns, it saves the host the zero fill (and, on fresh memory, the first
 * touch of every page before the plug-in's own). Our host makes real double ones only. */
mxArray* mxCreateUninitNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag);
/* Changes the row count only; the data is not touched. Never used to grow an array past
 * the elements it was created with (our host abandons the call if it is). */
void mxSetM(mxArray* a, mwSize m);
/* Zero-filled memory that the host reclaims when the call returns or is abandoned;
 * null when count * size overflows or memory runs out. mxFree returns a block early. */
void* mxCalloc(size_t n, size_t size);
/* As mxCalloc, but the block is left as the memory held it (GNU Octave's mxCalloc fills it
 * with zeros, touching every page before the plug-in does). */
void* mxMalloc(size_t n);
void mxFree(void* p);

/* Reports the message and abandons the call: it does not return. */
void mexErrMsgTxt(const char* message)
#if defined(__GNUC__)
    __attribute__((noreturn))
#endif
    ;
/* Reports a warning and returns. */
void mexWarnMsgTxt(const char* message);

/* The plug-in's entry point. */
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

#ifdef __cplusplus
}
#endif
