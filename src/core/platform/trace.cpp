/*
 * Holds one receiver for the whole process in a function-local static, constructed on first use by
 * either function.
 */
#include "core/platform/trace.h"

#include <utility>

namespace densoscan {
namespace {
TraceSink& Sink() {
    static TraceSink sink;
    return sink;
}
}  // namespace

TraceSink SetTraceSink(TraceSink sink) {
    return std::exchange(Sink(), std::move(sink));
}

void Trace(const std::string& line) {
    if (Sink()) Sink()(line);
}

}  // namespace densoscan
