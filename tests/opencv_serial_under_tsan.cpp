// Linked into the engine's and the command line's tests. Under ThreadSanitizer, OpenCV's parallel
// loops run in the calling thread: its TBB workers are not instrumented, so ThreadSanitizer sees
// neither how a loop body is handed to them and back nor their stacks, and reports every loop as
// a race that no suppression can name. The engine's own threads (the batch's workers, the
// straightening helpers, the command line's digest) stay concurrent and checked.
#if defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>

namespace {
const bool kSerialOpenCv = (cv::setNumThreads(1), true);
}  // namespace
#endif
