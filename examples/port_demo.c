/* A first look at the operating environment: start the port layer, run two
 * threads that hand work over through a pend and answer through an event
 * flag, log through ZU_Log, and print a CRC. */
#include <qor/qor.h>
#include <stdio.h>
#include <string.h>

#define ROUNDS 5
#define ANSWERED 0x1u

struct exchange {
  port_Pend_Type request;       /* the producer wakes the worker */
  port_Event_Flag_Type answer;  /* the worker reports back */
  volatile int value;
};

static unsigned worker(void *argument) {
  struct exchange *x = argument;
  for (int round = 0; round < ROUNDS; ++round) {
    port_Pend_Lock(x->request);
    if (port_Pend(x->request, 5000) != port_Status_SUCCESS) {
      port_Pend_Unlock(x->request);
      ZU_Log(1, "worker: no request\n");
      return 1;
    }
    /* The reset happens under the lock and before the answer, so the next round waits for a new
       request instead of passing on the old one. */
    port_Pend_Reset(x->request);
    x->value *= 2;
    port_Pend_Unlock(x->request);
    ZU_Log(1, "worker: doubled to %d\n", x->value);
    /* Answering comes last in the round. Main raises the next request only after this flag, so
       requests cannot overlap and value is already doubled when main goes on. */
    port_Event_Flag_Set(x->answer, ANSWERED);
  }
  return 0;
}

int main(void) {
  if (port_Thread_Configure() != port_Status_SUCCESS || port_Mutex_Configure() != port_Status_SUCCESS ||
      port_Semaphore_Configure() != port_Status_SUCCESS) {
    fprintf(stderr, "port layer failed to start\n");
    return 1;
  }
  ZU_Enable_Logger();

  /* Starting from 1, value runs through 2, 4, 8, 16 and 32 in the five rounds. */
  struct exchange x = {NULL, NULL, 1};
  port_Thread_Handle thread = 0;
  if (port_Pend_Configure(&x.request) != port_Status_SUCCESS ||
      port_Event_Flag_Create(&x.answer, 0) != port_Status_SUCCESS ||
      port_Thread_Create("worker", 0, 0, 0, worker, &x, &thread) != port_Status_SUCCESS) {
    fprintf(stderr, "set-up failed\n");
    return 1;
  }
  for (int round = 0; round < ROUNDS; ++round) {
    uint32_t seen = 0;
    port_Pend_Activate(x.request);
    if (port_Event_Flag_Wait(x.answer, ANSWERED, ANSWERED, 0, 5000, &seen) != port_Status_SUCCESS) {
      fprintf(stderr, "no answer in round %d\n", round);
      return 1;
    }
    ZU_Log(1, "main: round %d answered (flags %08X)\n", round, seen);
  }
#if QOR_OLDER_EDITION
  port_Thread_Wait(thread);
#else
  /* The worker uses x, which lives on this stack, so it must end before the flag and the pend are
     destroyed and before value is read for the result. */
  port_Thread_Wait(thread, QOR_WAIT_FOREVER);
#endif

  const char digits[] = "123456789";
  uint32_t width = 0;
  /* The length is 9: strlen leaves out the terminating zero, which would change the CRC. */
  uint64_t crc = computeCRC(digits, 0, 0xFFFFFFFFu, 0x04C11DB7u, &width, (uint32_t)strlen(digits));
  ZU_Log(1, "value %d after %d rounds; CRC-32/MPEG-2 of \"%s\" = 0x%08llX (width class %u)\n",
         x.value, ROUNDS, digits, (unsigned long long)crc, width);

  port_Event_Flag_Delete(x.answer);
  port_Pend_Destroy(x.request);
  /* Exit status 0 needs all five doublings: 1 << 5 is 32. */
  return x.value == (1 << ROUNDS) ? 0 : 1;
}
