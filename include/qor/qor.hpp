// The library's C++ classes (and, through qor.h, the whole C interface).
#ifndef QOR_QOR_HPP
#define QOR_QOR_HPP

#include "qor.h"

namespace qor {
constexpr uint32_t WAIT_FOREVER_TIME = QOR_WAIT_FOREVER;
constexpr uint32_t DO_NOT_WAIT = QOR_DO_NOT_WAIT;
}  // namespace qor

#endif
