/* Time services: clock drivers, clock handlers and software timers.
 *
 * A clock driver paces a clock handler: its tick thread wakes once per tick
 * period and hands the handler the time that really passed since the
 * previous tick. The handler keeps a running time and a list of armed timers;
 * at every tick it runs each armed timer down by the elapsed time and signals
 * the event of every timer that expired. Drivers are tables of six
 * operations, so an application may supply its own; the library carries
 * three.
 *
 * Tick periods are whole milliseconds: a period is rounded down to whole
 * milliseconds, a positive period shorter than 1 ms is raised to 1 ms
 * (ZU_Status_VALUE_CLAMPED from set_period), and a period of zero or less,
 * or one longer than 2147483647 ms, is refused with
 * ZU_Status_INVALID_PARAMETER. */
#ifndef QOR_ZU_CLOCK_H
#define QOR_ZU_CLOCK_H

#include "qor_base.h"
#include "zu_event.h"
#include "zu_status.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Unsigned 32-bit microseconds: the unit of every timer interval. */
typedef uint32_t ZU_Time_Interval;

/* Normalised form: the nanoseconds have the sign of the seconds and
 * |nanoseconds| < 1000000000. */
typedef struct ZU_Clock_Time {
  int64_t seconds;
  int32_t nanoseconds;
} ZU_Clock_Time;

/* Called once per tick on the driver's tick thread with the time elapsed
 * since the previous tick (for the first tick: since the driver started). */
typedef ZU_Status (*zu_clock_tick_routine)(void *callback_argument, const ZU_Clock_Time *elapsed);

/* Read by start. A null thread name gives the tick thread "systemClock". */
typedef struct zu_clock_driver_configuration_structure {
  ZU_Clock_Time period;
  uint32_t reserved;
  thread_spec tick_thread;
} zu_clock_driver_configuration_structure;

typedef struct zu_clock_driver_structure {
  /* Starts ticking and writes the driver's context. The built-in drivers
   * return 0, 1 when the context cannot be allocated, 2 when the tick thread
   * cannot be started (nothing is left running) and 5 for a missing argument
   * or a refused period. */
  ZU_Status (*start)(const zu_clock_driver_configuration_structure *configuration,
                     void *driver_argument, void *callback_argument, zu_clock_tick_routine tick,
                     void **context);
  /* Stops ticking and releases the context: 0 when the tick thread ended,
   * 14 when it did not end within 1000 ms (it ends, and frees the context
   * itself, after its current tick routine returns; the older edition waits
   * without limit), 2 on another failure.
   * Called from inside the tick routine it returns 0 at once: the thread
   * ends when the routine returns. */
  ZU_Status (*stop)(void *context);
  ZU_Status (*set_period)(void *context, const ZU_Clock_Time *period);
  /* The period as rounded by the driver. */
  ZU_Status (*get_period)(void *context, ZU_Clock_Time *period);
  ZU_Status (*get_resolution)(ZU_Clock_Time *resolution);
  ZU_Status (*get_time)(int64_t *seconds, int32_t *nanoseconds);
} zu_clock_driver_structure;

/* The default driver tells the local time of the month (day of the month,
 * hours, minutes, seconds and milliseconds) and the kernel's timer
 * resolution; the precision-time driver tells the wall-clock time since
 * 1970 in 100-ns steps, the precision-tick driver the monotonic clock; both
 * report 1 ms, their shortest period, as resolution. */
QOR_API const zu_clock_driver_structure *zu_get_default_clock_driver(void);
QOR_API const zu_clock_driver_structure *zu_get_precision_time_clock_driver(void);
QOR_API const zu_clock_driver_structure *zu_get_precision_tick_clock_driver(void);

/* ResolutionType: the unit of a value converted to or from an interval. */
#define ZU_RESOLUTION_MINUTES 0u
#define ZU_RESOLUTION_SECONDS 1u
#define ZU_RESOLUTION_MILLISECONDS 2u
#define ZU_RESOLUTION_MICROSECONDS 3u
#define ZU_RESOLUTION_TICKS 4u /* ticks of 33 ms */

/* FormatType of a timer (the only one). */
#define ZU_TIMER_FORMAT_RELATIVE 1u
/* KindType of a timer. */
#define ZU_TIMER_PERIODIC 0u
#define ZU_TIMER_ONE_SHOT 1u

typedef struct ZU_Clock_Handler_Struct *ZU_Clock_Handler_Type;
typedef struct ZU_Timer_Record *ZU_Timer_Type;

/* ---- clock handlers ----
 * Every call returns ZU_Status_INVALID_HANDLE (33) for a null or deleted
 * handler and ZU_Status_NULL_ARGUMENT (3) for a null result pointer. */

/* Creates (or attaches by name) a handler paced by the driver, whose start
 * gets the configuration, the driver argument, the handler and the handler's
 * tick routine. A driver that cannot be started is reported with start's
 * status and no handler (nothing is left running); a null driver, a driver
 * with a missing operation or a null configuration is refused with 5. A
 * registry failure with a secondary status (a name longer than 43
 * characters, a registry lock failure) gives 1, a registry refusal 40. The
 * first handler returned while there is no system clock handler becomes it. */
QOR_API ZU_Clock_Handler_Type ZU_Clock_Handler_Create_Dynamic(
    const char *name, const zu_clock_driver_structure *driver,
    const zu_clock_driver_configuration_structure *configuration, void *driver_argument,
    uint32_t memory_attribute, ZU_Status *status);
/* Stops the driver (its result is the result), then releases the handler.
 * Timers still armed on it are detached: their later calls answer 13
 * (cancel) or 2 (set, resume), and they can still be deleted. Deleting the
 * system clock handler leaves no system clock handler. */
QOR_API ZU_Status ZU_Clock_Handler_Delete(ZU_Clock_Handler_Type handler);
/* Values above the largest one of the unit are clamped: the clamped interval
 * is written and the result is ZU_Status_VALUE_CLAMPED (24).
 *   unit          factor (us)  largest value  clamped interval
 *   minutes       60000000     35             2100000000
 *   seconds       1000000      2147           2147000000
 *   milliseconds  1000         2147483        2147483000
 *   microseconds  1            any            -
 *   ticks (33ms)  33000        65075          2147475000
 * Any other unit writes 0 and returns 5. */
QOR_API ZU_Status ZU_Clock_Handler_Convert_To_Time_Interval(ZU_Clock_Handler_Type handler,
                                                            uint32_t value, uint32_t resolution,
                                                            ZU_Time_Interval *interval);
/* Always milliseconds: value = interval / 1000, resolution = 2. */
QOR_API ZU_Status ZU_Clock_Handler_Convert_From_Time_Interval(ZU_Clock_Handler_Type handler,
                                                              ZU_Time_Interval interval,
                                                              uint32_t *value,
                                                              uint32_t *resolution);
/* The running time: the sum of the elapsed times of all ticks, or what
 * ZU_Clock_Handler_Set_Time stored (normalised) plus the ticks since. */
QOR_API ZU_Status ZU_Clock_Handler_Get_Time(ZU_Clock_Handler_Type handler, int64_t *seconds,
                                            int32_t *nanoseconds);
QOR_API ZU_Status ZU_Clock_Handler_Set_Time(ZU_Clock_Handler_Type handler, int64_t seconds,
                                            int32_t nanoseconds);
/* The driver's tick period (as the driver rounded it). */
QOR_API ZU_Status ZU_Clock_Handler_Get_Frequency(ZU_Clock_Handler_Type handler, int64_t *seconds,
                                                 int32_t *nanoseconds);
QOR_API ZU_Status ZU_Clock_Handler_Get_Resolution(ZU_Clock_Handler_Type handler,
                                                  int64_t *seconds, int32_t *nanoseconds);
/* The same from a driver table; 33 for a null table. */
QOR_API ZU_Status ZU_Clock_Handler_Get_Driver_Resolution(const zu_clock_driver_structure *driver,
                                                         int64_t *seconds,
                                                         int32_t *nanoseconds);
/* The system clock handler's running time, or 0 and 0 when there is none. */
QOR_API ZU_Status ZU_Clock_Handler_Get_Default_Time(int64_t *seconds, int32_t *nanoseconds);
/* The system clock handler's driver's time, or 0 and 0 when there is none. */
QOR_API ZU_Status ZU_Clock_Handler_Get_System_Time(int64_t *seconds, int32_t *nanoseconds);
/* As above, with the nanoseconds (taken as unsigned) as a 32-bit binary
 * fraction of a second, truncated: 500000000 ns gives 0x80000000. */
QOR_API ZU_Status ZU_Clock_Handler_Get_Default_Time_With_Fractions(int64_t *seconds,
                                                                   uint32_t *fraction);
QOR_API ZU_Status ZU_Clock_Handler_Get_System_Time_With_Fractions(int64_t *seconds,
                                                                  uint32_t *fraction);

/* ---- timers ----
 * Every call returns 33 for a null or deleted timer. An armed timer is run
 * down at every tick of its handler; when its remaining time reaches 0 it
 * signals its event (a one-shot timer is disarmed first, a periodic one is
 * re-armed with its interval, dropping whole periods it missed). A timer
 * fires at most once per tick. Event routines run on the tick thread under
 * the handler's lock and may arm, cancel, resume and delete timers of the
 * same handler. */

/* kind 0..2, format ZU_TIMER_FORMAT_RELATIVE, kind_type ZU_TIMER_PERIODIC or
 * ZU_TIMER_ONE_SHOT, and a valid handler (null: the system clock handler,
 * which must exist), else 5. An existing name is attached unchanged. */
QOR_API ZU_Timer_Type ZU_Timer_Create_Dynamic(const char *name, uint32_t kind, uint32_t format,
                                              uint32_t kind_type, ZU_Clock_Handler_Type handler,
                                              uint32_t memory_attribute, ZU_Status *status);
/* The event that expiry signals (also for a timer already armed); the
 * trigger is kept, not interpreted. 33 for an invalid event. */
QOR_API ZU_Status ZU_Timer_Associate(ZU_Timer_Type timer, ZU_Event_Type event, uint32_t trigger);
/* Arms the timer with the interval in microseconds: 2 when it is armed
 * already (it keeps running), when its handler is gone, or on a lock
 * failure. */
QOR_API ZU_Status ZU_Timer_Set_Relative(ZU_Timer_Type timer, ZU_Time_Interval interval);
/* Disarms the timer, keeping its remaining time: 0 (also when it was not
 * armed), 13 when its handler is gone, 2 on a lock failure. */
QOR_API ZU_Status ZU_Timer_Cancel(ZU_Timer_Type timer);
/* Re-arms a cancelled (or expired one-shot) timer with the remaining time it
 * had: 2 when it is armed already or its handler is gone. */
QOR_API ZU_Status ZU_Timer_Resume(ZU_Timer_Type timer);
/* Cancels the timer and releases it. */
QOR_API ZU_Status ZU_Timer_Delete(ZU_Timer_Type timer);

QOR_EXTERN_C_END

#endif
