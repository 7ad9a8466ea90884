// The library's C++ classes (and, through qor.h, the whole C interface):
// the wrapper classes and the derivable classes with the protocol-module
// adaptor.
#ifndef QOR_QOR_HPP
#define QOR_QOR_HPP

#include "qor.h"
#include "qor_wrappers.hpp"
#include "qor_classes.hpp"

#endif
