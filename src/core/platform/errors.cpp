#include "core/platform/errors.h"

#include <cerrno>
#include <cstring>

namespace densoscan {

std::string SystemReason(int error) {
    // strerror may share one buffer between threads; the GNU strerror_r returns either its own
    // static text or the buffer it was given.
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

FileErrorKind KindOfSystemError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return FileErrorKind::NotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return FileErrorKind::Permission;
        case EEXIST:
            return FileErrorKind::Exists;
        case EFBIG:
        case EOVERFLOW:
            return FileErrorKind::TooLarge;
        case ENOSPC:
        case EDQUOT:
            return FileErrorKind::NoSpace;
        case ENAMETOOLONG:
            return FileErrorKind::BadName;
        case EISDIR:
        case ELOOP:
            return FileErrorKind::NotRegular;
        default:
            return FileErrorKind::Other;
    }
}

}  // namespace densoscan
