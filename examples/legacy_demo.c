/* The legacy interface: after the usual start-up (C calls), a worker thread
 * waits on one event flag for two sources, an endpoint that receives
 * readings and a periodic timer, and tells the main thread through a
 * semaphore when it has all the readings; a mutex guards what they share.
 * Every call between start-up and shut-down is a legacy call. */
#include <qor/qor.h>
#include <stdio.h>
#include <string.h>

#define READING_LABEL 0x10u
#define READINGS 5u
#define MESSAGE_BIT 0x1u
#define TICK_BIT 0x2u

struct worker_context {
  ZU_Event_Flag_Type flag;
  ZU_Endpoint_Type inbox;
  ZU_Message_Type message;
  ZU_Semaphore_Type done;
  ZU_Mutex_Type guard;
  unsigned readings; /* under guard */
  unsigned ticks;    /* under guard */
};

static unsigned worker(void *argument) {
  struct worker_context *context = argument;
  unsigned received = 0;
  while (received < READINGS) {
    uint32_t seen = 0;
    /* A timeout or error leaves the loop early but still reaches the semaphore below, so main is
       woken and finds the shortage by comparing the readings with READINGS. */
    if (event_flag_Wait(context->flag, &seen, MESSAGE_BIT | TICK_BIT, MESSAGE_BIT | TICK_BIT,
                        ZU_EVENT_FLAG_WAIT_ANY, 10000) != 0)
      break;
    mutex_Lock(context->guard, 1000);
    /* This counts wake-ups that saw the tick bit, not timer periods: two expiries before one
       wake-up set the same bit and add 1. */
    if (seen & TICK_BIT) context->ticks++;
    /* One bit can stand for several queued messages, so the inbox is emptied on each wake-up,
       until a receive fails. Taking one message per wake-up could leave others waiting with no bit
       to announce them. */
    while (endpoint_Receive(context->inbox, context->message) == 0) {
      printf("worker: %s\n", (const char *)ZU_Message_get_Buffer_Address(context->message, NULL));
      context->readings = ++received;
    }
    mutex_Unlock(context->guard);
  }
  semaphore_Give(context->done);
  return 0;
}

int main(void) {
  if (ZU_Initialization_Configure(0, 0, 0, 10000) != 0) {
    fprintf(stderr, "start-up failed\n");
    return 1;
  }
  ZU_Router_Type router = initialize_qor_router();
  if (router == NULL) {
    fprintf(stderr, "no router\n");
    ZU_Initialization_Shutdown();
    return 1;
  }

  struct worker_context context;
  /* Zeroing clears both counters and every handle before set-up. The structure lives on main's
     stack, so the worker must be gone before main returns. */
  memset(&context, 0, sizeof context);
  ZU_Endpoint_Type outbox = NULL;
  ZU_Message_Type reading = NULL;
  void *inbox_buffer = NULL;
  void *buffer = NULL;
  legacy_timer_Type timer = NULL;
  ZU_Thread_Type thread = NULL;
  int failed = 0;
  /* Each step runs even if an earlier one failed, and any failure sticks in the flag. The event
     flag comes first because the inbox and the timer are both given its handle. */
  failed |= event_flag_Create_Named(&context.flag, "demoFlag") != 0;
  failed |=
      endpoint_Create_Named("demoInbox", 64, 8, MESSAGE_BIT, context.flag, &context.inbox) != 0;
  failed |= endpoint_Register(READING_LABEL, context.inbox, NULL) != 0;
  failed |= endpoint_Create(64, 1, 0, NULL, &outbox) != 0;
  failed |= message_Create(&context.message, 64, 0, &inbox_buffer) != 0;
  failed |= message_Create(&reading, 64, READING_LABEL, &buffer) != 0;
  failed |= semaphore_Create(&context.done, 0) != 0;
  failed |= mutex_Create(&context.guard, 0) != 0;
  failed |= timers_Create_Named(&timer, LEGACY_TIMER_PERIODIC_MS, 20, TICK_BIT, context.flag,
                                "demoTick") != 0;
  failed |= timers_Start(timer) != 0;
  failed |= thread_Create_Named("demoWorker", 0, 0, worker, &context, &thread) != 0;
  if (failed) fprintf(stderr, "set-up failed\n");

  /* After a failed set-up nothing is sent, and a failed send ends the loop through the same
     condition; the wait for the worker is then skipped too. */
  for (unsigned i = 0; !failed && i < READINGS; ++i) {
    snprintf(buffer, 64, "reading %u", i);
    thread_Delay(15);
    if (endpoint_Send(outbox, reading, READING_LABEL) != 0) failed = 1;
  }
  if (!failed && semaphore_Take(context.done, 10000) != 0) {
    fprintf(stderr, "the worker did not finish\n");
    failed = 1;
  }
  /* The lock is needed even after the semaphore: when the wait failed or was skipped, the worker
     may still be changing the counters. */
  if (mutex_Lock(context.guard, 1000) == 0) {
    printf("main: %u readings, %u timer ticks seen by the worker\n", context.readings,
           context.ticks);
    if (context.readings != READINGS) failed = 1;
    mutex_Unlock(context.guard);
  }

  /* The timer stops and the thread goes before the objects they use. The event flag is deleted
     last because the inbox and the timer were tied to it. */
  timers_Stop(timer);
  if (thread != NULL) thread_Delete(thread);
  timers_Delete(timer);
  endpoint_Delete(outbox);
  endpoint_Delete(context.inbox);
  message_Delete(reading);
  message_Delete(context.message);
  semaphore_Delete(context.done);
  mutex_Delete(context.guard);
  event_flag_Delete(context.flag);

  shutdown_qor_router(router);
  ZU_Initialization_Shutdown();
  if (failed) fprintf(stderr, "legacy demo failed\n");
  return failed ? 1 : 0;
}
