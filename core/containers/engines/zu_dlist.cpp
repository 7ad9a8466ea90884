// The exported list operations of the newer edition. Their bodies are shared
// with the older edition, which compiles them into each caller from the header.
#if !QOR_OLDER_EDITION
#define ZU_DLIST_DEFINE_OPERATIONS 1
#endif
#include "qor/zu_dlist.h"
