// The public headers compile as C++ and link against the shared library alone.
#include <qor/qor.hpp>

#include <cstdio>

int main() {
  void *block = ZU_Allocate_Cleared(16, 0);
  if (block == nullptr) return 1;
  for (int i = 0; i < 16; ++i)
    if (static_cast<unsigned char *>(block)[i] != 0) return 2;
  ZU_Free(block);
  if (endianSwapUS(0x1234, 0) != 0x3412) return 3;
#if !QOR_OLDER_EDITION
  static_assert(qor::WAIT_FOREVER_TIME == 0xFFFFFFFFu && qor::DO_NOT_WAIT == 0);
#endif
  std::puts("C++ interface ok");
  return 0;
}
