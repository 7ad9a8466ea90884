/* Encryptors: algorithm-neutral objects that run encrypt, decrypt, digest,
 * sign and verify through a table of functions supplied by the application.
 * The library keeps the object, checks the order of the steps of a
 * multi-step operation, answers size queries and optionally serialises the
 * table's functions with a mutex; what an operation computes is the table's. */
#ifndef QOR_ZU_ENCRYPTOR_H
#define QOR_ZU_ENCRYPTOR_H

#include "qor_base.h"
#include "zu_mutex.h"
#include "zu_status.h"

QOR_EXTERN_C_BEGIN

/* First index of a table's execute slots. */
typedef enum operationType {
  OPERATION_ENCRYPT = 0,
  OPERATION_DECRYPT = 1,
  OPERATION_DIGEST = 2,
  OPERATION_SIGN = 3,
  OPERATION_VERIFY = 4
} operationType;

/* Second index: the whole data in one call, or the steps of one operation
 * spread over several calls. */
typedef enum sequenceType {
  SEQUENCE_SINGLE = 0,
  SEQUENCE_FIRST = 1,
  SEQUENCE_CONTINUE = 2,
  SEQUENCE_LAST = 3
} sequenceType;

#define ZU_ENCRYPTOR_OPERATION_COUNT 5
#define ZU_ENCRYPTOR_SEQUENCE_COUNT 4

typedef struct ZU_Encryptor_Record *ZU_Encryptor_Type;

/* Runs once when the encryptor is made: sets the block size and the
 * algorithm's defaults from the init parameter. A non-zero result makes the
 * create fail with that status. */
typedef ZU_Status (*encryptor_init_function)(ZU_Encryptor_Type encryptor, void *init_parameter);
typedef ZU_Status (*encryptor_set_key_function)(ZU_Encryptor_Type encryptor, const uint8_t *key,
                                                uint32_t key_length, const uint8_t *iv,
                                                uint32_t iv_length);
/* A call with a null input and a null output is a size query: it writes the
 * output size it would produce for input_length to *output_length, returns 0
 * and changes no state. For OPERATION_VERIFY, output and output_size carry
 * the MAC to check; the result is 0 on a match and ZU_Status_VERIFY_FAILED
 * otherwise. An operation the algorithm lacks returns ZU_Status_NOT_SUPPORTED
 * and leaves *output_length alone. */
typedef ZU_Status (*encryptor_execute_function)(ZU_Encryptor_Type encryptor, const uint8_t *input,
                                                uint32_t input_length, uint8_t *output,
                                                uint32_t output_size, uint32_t *output_length);

/* Written by the application; every encryptor made from it keeps a pointer
 * to it, so it must outlive them. */
typedef struct encryptor_algorithm_configuration_structure {
  uint32_t contextSize; /* bytes of algorithm context behind the header */
  encryptor_init_function init;
  encryptor_set_key_function setKey;
  encryptor_execute_function execute[ZU_ENCRYPTOR_OPERATION_COUNT][ZU_ENCRYPTOR_SEQUENCE_COUNT];
} encryptor_algorithm_configuration_structure;

/* The encryptor's header; the algorithm context follows it in the same
 * allocation. Table functions read `context` and set `block_size`. */
struct ZU_Encryptor_Record {
  uint32_t magic;      /* ZU_Object_MAGIC while the encryptor lives */
  ZU_Mutex_Type mutex; /* null: the caller serialises the calls */
  const encryptor_algorithm_configuration_structure *table;
  uint32_t last_sequence; /* sequenceType of the last step that passed the order check */
  void *context;          /* contextSize bytes, 16-byte aligned */
  uint32_t block_size;    /* set by the table's init */
  uint32_t context_size;  /* bytes of context reserved at creation */
};

/* The init parameter size and the memory attribute are accepted and not used. */
QOR_API ZU_Encryptor_Type ZU_Encryptor_Create(
    const encryptor_algorithm_configuration_structure *table, ZU_Mutex_Type mutex,
    void *init_parameter, uint32_t init_parameter_size, uint32_t memory_attribute,
    ZU_Status *status);
QOR_API ZU_Status ZU_Encryptor_Delete(ZU_Encryptor_Type encryptor);
QOR_API ZU_Status ZU_Encryptor_Set_Key(ZU_Encryptor_Type encryptor, const uint8_t *key,
                                       uint32_t key_length, const uint8_t *iv,
                                       uint32_t iv_length);
QOR_API ZU_Status ZU_Encryptor_Execute(ZU_Encryptor_Type encryptor, uint32_t operation,
                                       uint32_t sequence, const uint8_t *input,
                                       uint32_t input_length, uint8_t *output,
                                       uint32_t output_size, uint32_t *output_length);
/* The output size the table reports for input_length; 0 for a bad handle or
 * an operation the table lacks. Takes no lock and leaves the step order alone. */
QOR_API uint32_t ZU_Encryptor_Get_Data_Size(ZU_Encryptor_Type encryptor, uint32_t operation,
                                            uint32_t sequence, uint32_t input_length);
QOR_API uint32_t ZU_Encryptor_Get_Block_Size(ZU_Encryptor_Type encryptor);

QOR_EXTERN_C_END

#endif
