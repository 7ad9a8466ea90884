/* Configuration file database: a text file of sections, elements and values
 * read into memory, and typed lookups of one value of one element.
 *
 * File format, line by line (a line holds at most 255 characters; a longer
 * line keeps its first 255 and the rest is ignored and logged):
 *   - everything from "#" on is a comment; a line end of "\r\n" counts as "\n";
 *   - what is left of a line is skipped when it is shorter than 2 characters
 *     (older edition: only when it is empty);
 *   - a line containing "[" opens a section named by the text after the first
 *     "[" up to the next "]" (or to the end); every section line opens a new
 *     section, even for a name seen before;
 *   - every other line is an element: a name followed by values, separated by
 *     any run of "=", ",", blanks and line feeds (tabs are not separators).
 * Sections are matched by prefix: a lookup of "UDP_CONFIG" also reads a
 * section named "UDP_CONFIG_2". Element names match exactly in get_element,
 * get_element_inst and get_element_inst_index (older edition: by prefix) and
 * by prefix in the count and length functions and in the string readers.
 *
 * Every refusal of file content is logged at level 1 with the file and line
 * it came from. */
#ifndef QOR_ZU_CONFIG_H
#define QOR_ZU_CONFIG_H

#include <stdio.h>

#include "qor_base.h"

QOR_EXTERN_C_BEGIN

/* Results of the functions below; every failure is negative, so readers that
 * fall back to a default test for a result other than CONFIG_STATUS_SUCCESS. */
#define CONFIG_STATUS_SUCCESS 0
/* No such section, element, instance or value; a null database or name; an
 * unknown type code or base; a null destination; a parse that stopped. */
#define CONFIG_STATUS_FAILURE (-1)
/* The value was found but does not convert: not a number of the type, out of
 * the type's range, or (CONFIG_TYPE_STRING) longer than the room given. */
#define CONFIG_STATUS_BAD_VALUE (-2)

/* Longest line, and (newer edition) longest stored name or value. */
#define CONFIG_MAX_LINE_LENGTH 255
#define CONFIG_MAX_NAME_LENGTH 128

typedef struct config_value {
  char *text;
  struct config_value *next;
} config_value;

typedef struct config_element {
  char *name;
  uint32_t value_count;
  /* An empty list-head record; its next starts the values. */
  config_value *values;
  struct config_element *next;
} config_element;

typedef struct config_section {
  char *name;
  uint32_t element_count;
  /* An empty list-head record; its next starts the elements. */
  config_element *elements;
  struct config_section *next;
} config_section;

/* The head record, supplied by the caller: name and elements stay empty and
 * next is the first section. Every record and text behind it is made by the
 * functions below (records carry where they came from, for the log lines),
 * belongs to the database and is freed by delete_config_database. */
typedef config_section config_database;

/* How a lookup converts the value text (the last argument of a lookup is the
 * base of the number codes and the length of CONFIG_TYPE_STRING).
 * The number codes take the whole text as one number in the base (0, or 2
 * to 36, as strtol; blanks around it are allowed) and refuse it with
 * CONFIG_STATUS_BAD_VALUE when anything else is there or when it is outside
 * the range of the destination:
 *   CONFIG_TYPE_BYTE   -128..255 into 8 bits
 *   CONFIG_TYPE_SHORT  -32768..65535 into 16 bits
 *   CONFIG_TYPE_INT    int32_t
 *   CONFIG_TYPE_UINT   uint32_t (no sign)
 *   CONFIG_TYPE_INT64  int64_t
 *   CONFIG_TYPE_FLOAT  float, CONFIG_TYPE_DOUBLE double (strtod; base unused)
 * CONFIG_TYPE_STRING copies the text into a buffer of the given length and
 * always terminates it: the rest of the length is zero-filled, and a text
 * that does not fit with its terminator is refused (CONFIG_STATUS_BAD_VALUE).
 * CONFIG_TYPE_STRING_ALLOC stores a new copy (ZU_Allocate_Cleared) in the
 * char pointer at the destination; the caller frees it with ZU_Free. */
typedef enum config_element_type {
  CONFIG_TYPE_BYTE = 0,
  CONFIG_TYPE_SHORT = 1,
  CONFIG_TYPE_INT = 2,
  CONFIG_TYPE_UINT = 3,
  CONFIG_TYPE_INT64 = 4,
  CONFIG_TYPE_FLOAT = 5,
  CONFIG_TYPE_DOUBLE = 6,
  CONFIG_TYPE_STRING = 7,
  CONFIG_TYPE_STRING_ALLOC = 8
} config_element_type;

/* Clears the head and reads the whole stream (from its start) into it.
 * 0, or -1 for a null database, an element before the first section, a read
 * error or a failed allocation; what was read before stays in the database
 * and is freed with delete_config_database. */
QOR_API int32_t create_config_database(FILE *stream, config_database *database);
/* Appends an element with the values of values_text (split at "=", "," and
 * blanks; null or empty gives no values) to the first section whose name
 * begins with section_name, making that section when none does. */
QOR_API int32_t add_config_item(config_database *database, const char *section_name,
                                const char *element_name, const char *values_text);
/* Frees every section; the head stays, empty, and may be filled again. */
QOR_API int32_t delete_config_database(config_database *database);

/* Value value_index of instance `instance` of the element (both from 0;
 * instances are counted over all matching sections in file order), converted
 * by `type`, a config_element_type code. On any failure the destination is
 * left unchanged. */
QOR_API int32_t get_element_inst_index(const config_database *database, const char *section_name,
                                       const char *element_name, uint32_t instance, int32_t type,
                                       uint32_t value_index, void *destination,
                                       int32_t base_or_length);
/* get_element_inst_index with value index 0. */
QOR_API int32_t get_element_inst(const config_database *database, const char *section_name,
                                 const char *element_name, uint32_t instance, int32_t type,
                                 void *destination, int32_t base_or_length);
/* get_element_inst_index with instance 0 and value index 0. */
QOR_API int32_t get_element(const config_database *database, const char *section_name,
                            const char *element_name, int32_t type, void *destination,
                            int32_t base_or_length);

/* Number of elements whose names begin with element_name (0 when none). */
QOR_API int32_t get_element_inst_count(const config_database *database, const char *section_name,
                                       const char *element_name);
/* Number of values of that instance, -1 when there is no such instance. */
QOR_API int32_t get_element_inst_array_length(const config_database *database,
                                              const char *section_name, const char *element_name,
                                              uint32_t instance);
/* Sum of the lengths of that instance's values, -1 when there is none. */
QOR_API int32_t get_element_inst_str_length(const config_database *database,
                                            const char *section_name, const char *element_name,
                                            uint32_t instance);
/* get_element_inst_str_length with instance 0. */
QOR_API int32_t get_element_str_length(const config_database *database, const char *section_name,
                                       const char *element_name);
/* The values of that instance joined without separator ("a", "b" give "ab"),
 * terminated, the rest of the buffer cleared. -1 when there is no such
 * instance or value, or when the text and its terminator do not fit in
 * buffer_size bytes (the buffer is then unchanged). The element measured is
 * the element copied. */
QOR_API int32_t get_element_inst_str(const config_database *database, const char *section_name,
                                     const char *element_name, uint32_t instance, char *buffer,
                                     int32_t buffer_size);
/* get_element_inst_str with instance 0. */
QOR_API int32_t get_element_str(const config_database *database, const char *section_name,
                                const char *element_name, char *buffer, int32_t buffer_size);

#if !QOR_OLDER_EDITION
/* Thread priorities named by the keywords of a "THREAD_PRIORITY_STRING"
 * configuration key (the keyword is the macro's name). */
#define ZU_Thread_CEILING_PRIORITY 15
#define ZU_Thread_HIGHEST_PRIORITY 2
#define ZU_Thread_HIGH_PRIORITY 1
#define ZU_Thread_MID_PRIORITY 0
#define ZU_Thread_MIDDLE_PRIORITY 0
#define ZU_Thread_DEFAULT_PRIORITY 0
#define ZU_Thread_LOW_PRIORITY (-1)
#define ZU_Thread_LOWEST_PRIORITY (-2)
#define ZU_Thread_NO_PRIORITY (-15)
#endif

QOR_EXTERN_C_END

#endif
