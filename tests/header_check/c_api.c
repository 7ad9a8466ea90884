/* Compiled as strict C11: the public headers are C, and a C program links
 * against the shared library alone. */
#include <qor/qor.h>
#include <stdio.h>

int main(void) {
  NumRepresentation representation;
  uint32_t width = 99;
  const char digits[] = "123456789";
  uint64_t crc = computeCRC(digits, 0, 0, 0x1021, &width, 9);
  port_Mutex_Type mutex = NULL;
  if (GetNumRepresentation(&representation)->int_size != sizeof(int)) return 1;
  if (crc != 0x31C3 || width != CRC_WIDTH_16) return 2;
  if (port_Mutex_Create(&mutex) != port_Status_SUCCESS) return 3;
  if (port_Mutex_Lock(mutex, QOR_WAIT_FOREVER) != port_Status_SUCCESS) return 4;
  if (port_Mutex_Unlock(mutex) != port_Status_SUCCESS) return 5;
  if (port_Mutex_Delete(mutex) != port_Status_SUCCESS) return 6;
  if (port_Random_Sources[0] != &port_Random_Source) return 7;
  puts("C interface ok");
  return 0;
}
