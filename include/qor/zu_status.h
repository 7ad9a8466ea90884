/* The library's status codes: every call of the object interface returns one
 * of these (0 success). */
#ifndef QOR_ZU_STATUS_H
#define QOR_ZU_STATUS_H

#include "qor_base.h"

/* Gives calls one unsigned 32-bit result type and a fixed number for each outcome; the numbers
   have gaps (7 and 9, for example), and callers compiled earlier hold them as constants, so a new
   code needs an unused value. */
typedef uint32_t ZU_Status;

#define ZU_Status_SUCCESS                    0u
#define ZU_Status_NO_MEMORY                  1u
#define ZU_Status_PORT_ERROR                 2u
#define ZU_Status_NULL_ARGUMENT              3u
#define ZU_Status_NAME_TOO_LONG              4u
#define ZU_Status_INVALID_PARAMETER          5u
#define ZU_Status_EMPTY                      6u
#define ZU_Status_TOO_BIG                    8u
#define ZU_Status_ABORTED                    10u
#define ZU_Status_NOT_FOUND                  11u
#define ZU_Status_ALREADY_EXISTS             12u
#define ZU_Status_INVALID_STATE              13u
#define ZU_Status_TIMEOUT                    14u
/* ZU_Synchronization_Delete returns this with nothing changed, so the handle stays valid for a
   retry. */
#define ZU_Status_BUSY                       16u
#define ZU_Status_VALUE_CLAMPED              24u
#define ZU_Status_INVALID_FORMAT_PACKET      27u
#define ZU_Status_INVALID_DEVICE             32u
/* Not only a bad handle argument: ZU_Synchronization_Create_Dynamic also reports it when there is
   no system clock handler. */
#define ZU_Status_INVALID_HANDLE             33u
#define ZU_Status_NOT_ALLOWED                34u
#define ZU_Status_INVALID_OBJECT             35u
#define ZU_Status_NAME_SERVER_ERROR          40u
#define ZU_Status_NAME_SERVER_INIT_FAILED    41u
#define ZU_Status_NAME_SERVER_LOCK_FAILED    42u
/* Non-zero, yet from ZU_Synchronization_Delete it means the caller's reference was dropped;
   repeating the call would drop another holder's. */
#define ZU_Status_STILL_REFERENCED           43u
#define ZU_Status_CREATED                    44u
#define ZU_Status_WRONG_DIRECTION            55u
#define ZU_Status_DISABLED                   56u
#define ZU_Status_NOT_SUPPORTED              57u
#define ZU_Status_NOT_SIGNED                 58u
#define ZU_Status_VERIFY_FAILED              59u
#define ZU_Status_SIGNED_NOT_VERIFIED        60u
#define ZU_Status_ENCRYPTED_NOT_DECRYPTED    61u
/* Shares the ZU_Status number space despite its prefix, so 62 is taken. */
#define ZU_Protocol_Operation_Pending        62u
#define ZU_Status_REGISTRATION_CHANGED       65u

#endif
