/* Messages and the message stream format.
 *
 * A message is a data buffer with a label, a domain, a priority, transmit and
 * receive timestamps and optional encryption and signature (through
 * encryptors). Messages travel as streams: the 40-byte stream header, the
 * payload (clear data or ciphertext), then the signature when there is one.
 * Every multi-byte header field is in the byte order of the host that wrote
 * the header; byte 0 tells the reader which that was. */
#ifndef QOR_ZU_MESSAGE_H
#define QOR_ZU_MESSAGE_H

#include "qor_base.h"
#include "zu_encryptor.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

typedef struct ZU_Message_Record *ZU_Message_Type;

/* Options (bits 0..3 of the options argument). */
#define ZU_Message_Option_ENCRYPT 1u       /* encrypt the data when written out */
#define ZU_Message_Option_SIGN 2u          /* sign when written out */
#define ZU_Message_Option_ONCE 4u          /* skip an operation whose result is present */
#define ZU_Message_Option_INLINE_CRYPTO 8u /* crypto area allocated with the message */

/* Passed as encryptor or signer: use the process default. */
#define ZU_Message_DEFAULT_ENCRYPTOR ((ZU_Encryptor_Type)(uintptr_t)0xFFFFFFFFu)

/* Caller memory that ZU_Message_Format needs for the message object and its
 * stream header block; it must be aligned like a pointer and a 64-bit word. */
#define ZU_MESSAGE_FORMAT_MEMORY_SIZE 128u

/* The stream header. Read and write it through byte copies: in a queue entry
 * it may sit at any address. */
#define ZU_MESSAGE_STREAM_HEADER_SIZE 40u
#define ZU_MESSAGE_STREAM_FLAG_ENCRYPTED 32u        /* payload is ciphertext */
#define ZU_MESSAGE_STREAM_FLAG_SIGNED 64u           /* a signature follows the payload */
#define ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT 128u /* the signature covers the ciphertext */
/* Data format bits (bytes 0 and 1). */
#define ZU_MESSAGE_FORMAT_BIG_ENDIAN 1u
#define ZU_MESSAGE_FORMAT_MSB_BIT_FIELDS 2u

typedef struct zu_message_stream_header_structure {
  uint8_t sender_data_format;  /* format of the host that wrote the header */
  uint8_t payload_data_format; /* format of the payload */
  uint8_t flags;               /* ZU_MESSAGE_STREAM_FLAG_* */
  uint8_t reserved;
  uint32_t data_size;          /* bytes of clear data */
  uint32_t payload_size;       /* bytes of payload after the header */
  uint32_t source_node;        /* node of the sending router */
  uint16_t signature_size;     /* bytes of signature after the payload */
  uint16_t domain;
  uint32_t label;
  int32_t priority;            /* higher values are handed out first */
  uint32_t transmit_fraction;
  uint64_t transmit_seconds;   /* offset 32 */
} zu_message_stream_header_structure;

/* Creation. A null buffer gives the message a buffer of its own of `size`
 * bytes. The reserved argument is not used; the memory attribute is kept. */
QOR_API ZU_Message_Type ZU_Message_Create_Ex(void *buffer, uint32_t size,
                                             ZU_Encryptor_Type encryptor,
                                             ZU_Encryptor_Type signer, uint32_t options,
                                             uint32_t reserved, uint32_t memory_attribute,
                                             ZU_Status *status);
QOR_API ZU_Message_Type ZU_Message_Create(void *buffer, uint32_t size, uint32_t reserved,
                                          uint32_t memory_attribute, ZU_Status *status);
QOR_API ZU_Message_Type ZU_Message_Create_With_Buffer(uint32_t size, uint32_t reserved,
                                                      uint32_t memory_attribute,
                                                      ZU_Status *status);
QOR_API ZU_Message_Type ZU_Message_Create_Ex_With_Buffer(uint32_t size,
                                                         ZU_Encryptor_Type encryptor,
                                                         ZU_Encryptor_Type signer,
                                                         uint32_t options, uint32_t reserved,
                                                         uint32_t memory_attribute,
                                                         ZU_Status *status);
/* A message inside caller memory (ZU_MESSAGE_FORMAT_MEMORY_SIZE bytes) over
 * the caller's buffer, with its crypto area in crypto_memory. Null when an
 * argument is unusable or the crypto area needs more than crypto_memory_size. */
QOR_API ZU_Message_Type ZU_Message_Format(void *memory, void *buffer, uint32_t size,
                                          ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                                          void *crypto_memory, uint32_t crypto_memory_size,
                                          uint32_t options);
QOR_API ZU_Status ZU_Message_Delete(ZU_Message_Type message);
QOR_API ZU_Status ZU_Message_Set_Defaults(ZU_Encryptor_Type encryptor, ZU_Encryptor_Type signer,
                                          int32_t priority, uint32_t options);

/* Accessors: getters return 0 and write ZU_Status_INVALID_HANDLE for a bad handle. */
QOR_API uint32_t ZU_Message_get_Label(ZU_Message_Type message, ZU_Status *status);
QOR_API ZU_Status ZU_Message_set_Label(ZU_Message_Type message, uint32_t label);
QOR_API uint32_t ZU_Message_get_Domain(ZU_Message_Type message, ZU_Status *status);
QOR_API ZU_Status ZU_Message_set_Domain(ZU_Message_Type message, uint32_t domain);
QOR_API int32_t ZU_Message_get_Priority(ZU_Message_Type message, ZU_Status *status);
QOR_API ZU_Status ZU_Message_set_Priority(ZU_Message_Type message, int32_t priority);
QOR_API uint32_t ZU_Message_get_Size(ZU_Message_Type message, ZU_Status *status);
QOR_API uint32_t ZU_Message_get_Data_Size(ZU_Message_Type message, ZU_Status *status);
QOR_API ZU_Status ZU_Message_set_Data_Size(ZU_Message_Type message, uint32_t data_size);
QOR_API void *ZU_Message_get_Buffer_Address(ZU_Message_Type message, ZU_Status *status);
/* Points a message over a caller buffer at another caller buffer of `size`
 * bytes (at most the size the message was made with); the data size becomes 0. */
QOR_API ZU_Status ZU_Message_set_Buffer_Address(ZU_Message_Type message, void *buffer,
                                                uint32_t size);
QOR_API void *ZU_Message_get_Encrypted_Buffer_Address(ZU_Message_Type message, uint32_t *size,
                                                      ZU_Status *status);
QOR_API void *ZU_Message_get_Signature_Buffer_Address(ZU_Message_Type message, uint32_t *size,
                                                      ZU_Status *status);
QOR_API ZU_Status ZU_Message_get_Transmit_Timestamp(ZU_Message_Type message, uint64_t *seconds,
                                                    uint32_t *fraction);
QOR_API ZU_Status ZU_Message_set_Transmit_Timestamp(ZU_Message_Type message,
                                                    uint32_t seconds_low, uint32_t seconds_high,
                                                    uint32_t fraction);
QOR_API ZU_Status ZU_Message_get_Receive_Timestamp(ZU_Message_Type message, uint64_t *seconds,
                                                   uint32_t *fraction);
QOR_API ZU_Status ZU_Message_set_Receive_Timestamp(ZU_Message_Type message, uint32_t seconds_low,
                                                   uint32_t seconds_high, uint32_t fraction);
QOR_API ZU_Status ZU_Message_Set_Options(ZU_Message_Type message, uint32_t options);
QOR_API ZU_Status ZU_Message_Invalidate_Data(ZU_Message_Type message);
QOR_API uint32_t ZU_Message_Get_Data_Format(ZU_Message_Type message);

/* Security operations through the message's encryptor and signer. Decrypt
 * fails with ZU_Status_TOO_BIG when it yields less clear data than the data
 * size (which a received stream's header sets) or claims more than the
 * buffer; Verify refuses (ZU_Status_VERIFY_FAILED) a signature shorter than
 * the one the signer makes, without calling the signer. */
QOR_API ZU_Status ZU_Message_Encrypt(ZU_Message_Type message, uint32_t force);
QOR_API ZU_Status ZU_Message_Decrypt(ZU_Message_Type message);
QOR_API ZU_Status ZU_Message_Sign(ZU_Message_Type message, uint32_t force);
QOR_API ZU_Status ZU_Message_Verify(ZU_Message_Type message);

/* Streams. Output with a null buffer only computes the sizes. With secure
 * non-zero the encryption and signing that the options (or force bits 0 and
 * 1) ask for run first, and their failure is the result: nothing is written. */
QOR_API ZU_Status ZU_Message_Output_Stream(ZU_Message_Type message, void *buffer, uint32_t offset,
                                           uint32_t buffer_size, uint32_t *stream_size,
                                           uint32_t *header_size, uint32_t secure,
                                           uint32_t force);
/* Reads the stream at source + offset; `header`, when not null, supplies the
 * 40 header bytes in place of those in the source. */
QOR_API ZU_Status ZU_Message_Input_Stream(ZU_Message_Type message, const void *source,
                                          uint32_t offset, uint32_t reserved,
                                          uint32_t source_size, const void *header);
/* Reads label, domain, data size and priority from the header at
 * source + offset; every output is 0 when the source does not hold a header. */
QOR_API void ZU_Message_Peek_Stream(const void *source, uint32_t offset, uint32_t source_size,
                                    uint32_t *label, uint32_t *domain, uint32_t *data_size,
                                    int32_t *priority);
QOR_API ZU_Status ZU_Message_Format_Stream_Header(void *header, uint32_t data_size,
                                                  uint32_t payload_size, uint32_t signature_size,
                                                  uint32_t label, uint32_t domain,
                                                  int32_t priority, uint32_t encrypted,
                                                  uint32_t foreign_payload);

QOR_EXTERN_C_END

#endif
