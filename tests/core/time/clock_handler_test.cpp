// Clock handlers on a hand-ticked driver: creation and its refusals, the
// system clock handler, running time, the driver queries, the conversions
// and their clamping, and the time arithmetic the ticks rely on.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/time/clock_internal.hpp"
#include "fake_clock.hpp"
#include "qor/zu_environment.h"
#include "qor/zu_object.h"

namespace time_test {
namespace {

using qor_internal::add;
using qor_internal::normalise;
using qor_internal::subtract;

// Fixture that publishes its own fake clock as the current one before the test body runs. The fake
// driver's start, get_resolution and get_time find their state through that pointer, while stop
// and the period calls get it from the context that start handed out.
class ClockHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::current() = &clock_; }
  // The pointer must not outlive clock_, which dies with the fixture. A started handler also holds
  // clock_ as its driver context, so a test deletes its handlers before it ends.
  void TearDown() override { FakeClock::current() = nullptr; }

  // Creates a handler on the fake driver with a 10 ms period and checks the reported status. A
  // mismatch is recorded without ending the test, so a null handler can come back to the caller.
  ZU_Clock_Handler_Type make(const char *name = nullptr, ZU_Status expected = ZU_Status_SUCCESS) {
    zu_clock_driver_configuration_structure configuration = configuration_ms(10);
    // Starts at a value that no caller expects, so a create call that leaves the status unwritten
    // fails the comparison.
    ZU_Status status = 99;
    ZU_Clock_Handler_Type handler = ZU_Clock_Handler_Create_Dynamic(
        name, FakeClock::driver(), &configuration, nullptr, 0, &status);
    EXPECT_EQ(status, expected);
    return handler;
  }

  FakeClock clock_;
};

TEST_F(ClockHandlerTest, CreationRefusesMissingDriverOrConfiguration) {
  zu_clock_driver_configuration_structure configuration = configuration_ms(10);
  // Works on a copy because driver() hands out one shared constant table. Clearing a single entry
  // in the copy is enough to have the whole driver refused.
  zu_clock_driver_structure partial = *FakeClock::driver();
  partial.get_time = nullptr;
  const struct {
    const zu_clock_driver_structure *driver;
    const zu_clock_driver_configuration_structure *configuration;
  } cases[] = {{nullptr, &configuration}, {&partial, &configuration},
               {FakeClock::driver(), nullptr}};
  for (const auto &c : cases) {
    ZU_Status status = 99;
    EXPECT_EQ(ZU_Clock_Handler_Create_Dynamic("refused", c.driver, c.configuration, nullptr, 0,
                                              &status),
              nullptr);
    EXPECT_EQ(status, ZU_Status_INVALID_PARAMETER);
  }
  // The refusal comes before the driver is started and leaves nothing behind: no registered name
  // and no system clock handler.
  EXPECT_EQ(clock_.starts, 0);
  EXPECT_EQ(name_server_Count(), 0u);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
}

TEST_F(ClockHandlerTest, DriverThatCannotStartGivesNoHandler) {
  // The driver's own status must reach the caller unchanged. The same name is used in each round
  // and once more at the end, so an entry left by a failed attempt would get in the way of the
  // next one.
  for (ZU_Status failure : {ZU_Status_PORT_ERROR, ZU_Status_NO_MEMORY, ZU_Status_INVALID_PARAMETER}) {
    clock_.start_result = failure;
    EXPECT_EQ(make("unstartable", failure), nullptr);
    EXPECT_EQ(name_server_Count(), 0u);  // the name is free again
    EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  }
  // A failed start returns before it sets the context, so there is nothing to stop, and deletion
  // of a half-made handler must not reach the driver.
  EXPECT_EQ(clock_.stops, 0);
  clock_.start_result = ZU_Status_SUCCESS;
  ZU_Clock_Handler_Type handler = make("unstartable");
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
}

// Checks both sides of the name limit: ZU_OBJECT_NAME_MAX characters are accepted and one more is
// refused.
TEST_F(ClockHandlerTest, RegistryRefusalsAreReported) {
  const std::string too_long(ZU_OBJECT_NAME_MAX + 1, 'n');
  // The registry's secondary status becomes "no memory" for a handler.
  EXPECT_EQ(make(too_long.c_str(), ZU_Status_NO_MEMORY), nullptr);
  // The name is refused before the driver is started, so no running driver has to be undone.
  EXPECT_EQ(clock_.starts, 0);
  const std::string longest(ZU_OBJECT_NAME_MAX, 'n');
  ZU_Clock_Handler_Type handler = make(longest.c_str());
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
}

TEST_F(ClockHandlerTest, FirstHandlerBecomesTheSystemClockHandlerUntilDeleted) {
  ZU_Clock_Handler_Type first = make();
  // Both handlers share one fake, and the second start overwrites the captured tick routine and
  // argument. That is why this test sets the time directly instead of ticking.
  ZU_Clock_Handler_Type second = make();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), first);
  // Deleting a handler that is not the system clock handler must leave the system one in place.
  EXPECT_EQ(ZU_Clock_Handler_Delete(second), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), first);
  ASSERT_EQ(ZU_Clock_Handler_Set_Time(first, 7, 5), ZU_Status_SUCCESS);
  int64_t seconds = -1;
  int32_t nanoseconds = -1;
  EXPECT_EQ(ZU_Clock_Handler_Get_Default_Time(&seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 7);
  EXPECT_EQ(nanoseconds, 5);
  EXPECT_EQ(ZU_Clock_Handler_Delete(first), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  // With no system clock handler the query still succeeds and writes zeros. The 7 and 5 left from
  // the previous query show that the outputs really are overwritten.
  EXPECT_EQ(ZU_Clock_Handler_Get_Default_Time(&seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(nanoseconds, 0);
  // The vacant role goes to the next handler created, so it is not tied to the first creation in
  // the process.
  ZU_Clock_Handler_Type third = make();
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), third);
  EXPECT_EQ(ZU_Clock_Handler_Delete(third), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Clock_Handler_Delete(third), ZU_Status_INVALID_HANDLE);
}

TEST_F(ClockHandlerTest, NamedHandlerIsAttachedWithoutStartingItsDriverAgain) {
  ZU_Clock_Handler_Type first = make("clock");
  // Creating under a name already in use returns the existing handler and adds a reference. It
  // therefore takes two deletes to get rid of it: the first reports that it is still referenced,
  // the second stops the driver.
  ZU_Clock_Handler_Type again = make("clock");
  EXPECT_EQ(again, first);
  EXPECT_EQ(clock_.starts, 1);
  EXPECT_EQ(ZU_Clock_Handler_Delete(first), ZU_Status_STILL_REFERENCED);
  // Dropped as system clock handler even though a reference keeps it.
  EXPECT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  EXPECT_EQ(clock_.stops, 0);
  // The fake's stop clears the tick routine, so a successful tick shows that the driver is still
  // running and the handler still accepts time.
  EXPECT_EQ(clock_.advance_ms(1), ZU_Status_SUCCESS);  // still ticking
  EXPECT_EQ(ZU_Clock_Handler_Delete(first), ZU_Status_SUCCESS);
  EXPECT_EQ(clock_.stops, 1);
}

TEST_F(ClockHandlerTest, DeleteStopsTheDriverOnce) {
  ZU_Clock_Handler_Type handler = make();
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
  EXPECT_EQ(clock_.stops, 1);
  // A stale handle has to be rejected before the driver is touched, which is why the stop count
  // stays at 1.
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(clock_.stops, 1);
}

TEST_F(ClockHandlerTest, TicksAddUpToTheRunningTime) {
  ZU_Clock_Handler_Type handler = make();
  // The expected times are cumulative, so the order of the rows matters: 0.999999 s, then 1 us
  // more carries to exactly 1 s, plus 2.5 s gives 3.5 s, plus 0.6 s gives 4.1 s.
  const struct {
    int64_t tick_us;
    int64_t seconds;
    int32_t nanoseconds;
  } steps[] = {{999999, 0, 999999000}, {1, 1, 0}, {2500000, 3, 500000000},
               {600000, 4, 100000000}};
  for (const auto &step : steps) {
    ASSERT_EQ(clock_.advance_us(step.tick_us), ZU_Status_SUCCESS);
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
    ASSERT_EQ(ZU_Clock_Handler_Get_Time(handler, &seconds, &nanoseconds), ZU_Status_SUCCESS);
    EXPECT_EQ(seconds, step.seconds);
    EXPECT_EQ(nanoseconds, step.nanoseconds);
  }
  // Set_Time stores the time normalised; ticks go on from there.
  ASSERT_EQ(ZU_Clock_Handler_Set_Time(handler, 2, -1500000000), ZU_Status_SUCCESS);
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  ASSERT_EQ(ZU_Clock_Handler_Get_Time(handler, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  // 2 s less 1.5 s is 0.5 s, and the 600 ms tick that follows carries it to 1.1 s.
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(nanoseconds, 500000000);
  ASSERT_EQ(clock_.advance_ms(600), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Clock_Handler_Get_Time(handler, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 1);
  EXPECT_EQ(nanoseconds, 100000000);
  EXPECT_EQ(ZU_Clock_Handler_Get_Time(handler, nullptr, &nanoseconds), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
}

TEST_F(ClockHandlerTest, TickRefusesBadArguments) {
  ZU_Clock_Handler_Type handler = make();
  // Calls the captured routine directly, because advance_us always passes an elapsed time.
  EXPECT_EQ(clock_.tick(clock_.argument, nullptr), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(qor_internal::clock_handler_tick(nullptr, nullptr), ZU_Status_INVALID_HANDLE);
  // Copied before the delete, since stopping the fake clears clock_.tick. The copy lets the test
  // act as a late tick that arrives after its handler is gone.
  auto tick = clock_.tick;
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
  const ZU_Clock_Time elapsed{0, 1000};
  EXPECT_EQ(tick(handler, &elapsed), ZU_Status_INVALID_HANDLE);
}

TEST_F(ClockHandlerTest, DriverQueriesComeFromItsTable) {
  ZU_Clock_Handler_Type handler = make();
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  clock_.period = {0, 10000000};
  // The frequency is reported as the length of a period, 10 ms here, and not as a rate.
  ASSERT_EQ(ZU_Clock_Handler_Get_Frequency(handler, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(nanoseconds, 10000000);
  ASSERT_EQ(ZU_Clock_Handler_Get_Resolution(handler, &seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(nanoseconds, 250000);
  // Set to a nonzero value so that the zero expected below has to be written by the query.
  seconds = 9;
  ASSERT_EQ(ZU_Clock_Handler_Get_Driver_Resolution(FakeClock::driver(), &seconds, &nanoseconds),
            ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(nanoseconds, 250000);
  // A null driver counts as an invalid handle here, whereas creation reports it as an invalid
  // parameter.
  EXPECT_EQ(ZU_Clock_Handler_Get_Driver_Resolution(nullptr, &seconds, &nanoseconds),
            ZU_Status_INVALID_HANDLE);
  // System time is the driver's wall clock, 1234.5 s in the fake. Default time, queried further
  // down, is the running time kept by the handler itself.
  ASSERT_EQ(ZU_Clock_Handler_Get_System_Time(&seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 1234);
  EXPECT_EQ(nanoseconds, 500000000);
  uint32_t fraction = 0;
  ASSERT_EQ(ZU_Clock_Handler_Get_System_Time_With_Fractions(&seconds, &fraction),
            ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 1234);
  // The fraction counts units of 1/2^32 s, so half a second is 2^31, or 0x80000000, and the
  // quarter second below is 0x40000000.
  EXPECT_EQ(fraction, 0x80000000u);
  ASSERT_EQ(ZU_Clock_Handler_Set_Time(handler, 3, 250000000), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Clock_Handler_Get_Default_Time_With_Fractions(&seconds, &fraction),
            ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 3);
  EXPECT_EQ(fraction, 0x40000000u);
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);
}

TEST_F(ClockHandlerTest, SystemTimeQueriesWithoutASystemClockHandlerGiveZero) {
  // The zeros below mean something only if no system clock handler exists. The fake is current and
  // its wall clock reads 1234.5 s, so they cannot have come from it.
  ASSERT_EQ(ZU_Environment_get_The_System_Clock_Handler(), nullptr);
  int64_t seconds = -1;
  int32_t nanoseconds = -1;
  uint32_t fraction = 7;
  EXPECT_EQ(ZU_Clock_Handler_Get_Default_Time(&seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(nanoseconds, 0);
  seconds = nanoseconds = -1;
  EXPECT_EQ(ZU_Clock_Handler_Get_System_Time(&seconds, &nanoseconds), ZU_Status_SUCCESS);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(nanoseconds, 0);
  EXPECT_EQ(ZU_Clock_Handler_Get_System_Time_With_Fractions(&seconds, &fraction),
            ZU_Status_SUCCESS);
  EXPECT_EQ(fraction, 0u);
  EXPECT_EQ(ZU_Clock_Handler_Get_Default_Time(nullptr, &nanoseconds), ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Clock_Handler_Get_System_Time_With_Fractions(&seconds, nullptr),
            ZU_Status_NULL_ARGUMENT);
}

TEST(ClockFraction, NanosecondsBecomeATruncatedBinaryFraction) {
  // The expected value is nanoseconds * 2^32 / 10^9 rounded down. 1 ns gives 4.29, hence 4, and
  // 999999999 ns gives 4294967291.7, hence 0xFFFFFFFB. Rounding to nearest would give 0xFFFFFFFC
  // instead.
  const struct {
    int32_t nanoseconds;
    uint32_t fraction;
  } cases[] = {{0, 0},
               {1, 4},
               {250000000, 0x40000000u},
               {500000000, 0x80000000u},
               {999999999, 0xFFFFFFFBu}};
  for (const auto &c : cases)
    EXPECT_EQ(qor_internal::nanoseconds_to_fraction(c.nanoseconds), c.fraction) << c.nanoseconds;
}

TEST_F(ClockHandlerTest, ConversionToIntervalsClampsAtTheLargestValueOfEachUnit) {
  ZU_Clock_Handler_Type handler = make();
  // Intervals are in microseconds. Units coarser than that are limited to the largest whole count
  // whose interval fits in INT32_MAX, 2147483647: 35 minutes make 2100000000, while 36 would make
  // 2160000000 and fall back to 35. Microseconds pass through unchanged up to UINT32_MAX.
  const struct {
    uint32_t value;
    // A tick is worth 33000 us, whatever the handler's 10 ms period: 3 ticks make 99000, and 65075
    // ticks make 2147475000, the last multiple that fits.
    uint32_t unit;
    ZU_Time_Interval interval;
    // A value exactly at the limit is a plain success. One beyond it gives the same interval but
    // reports the clamping.
    ZU_Status status;
  } cases[] = {
      {35, ZU_RESOLUTION_MINUTES, 2100000000u, ZU_Status_SUCCESS},
      {36, ZU_RESOLUTION_MINUTES, 2100000000u, ZU_Status_VALUE_CLAMPED},
      {1, ZU_RESOLUTION_MINUTES, 60000000u, ZU_Status_SUCCESS},
      {2147, ZU_RESOLUTION_SECONDS, 2147000000u, ZU_Status_SUCCESS},
      {2148, ZU_RESOLUTION_SECONDS, 2147000000u, ZU_Status_VALUE_CLAMPED},
      {2147483, ZU_RESOLUTION_MILLISECONDS, 2147483000u, ZU_Status_SUCCESS},
      {2147484, ZU_RESOLUTION_MILLISECONDS, 2147483000u, ZU_Status_VALUE_CLAMPED},
      {UINT32_MAX, ZU_RESOLUTION_MILLISECONDS, 2147483000u, ZU_Status_VALUE_CLAMPED},
      {UINT32_MAX, ZU_RESOLUTION_MICROSECONDS, UINT32_MAX, ZU_Status_SUCCESS},
      {0, ZU_RESOLUTION_MICROSECONDS, 0u, ZU_Status_SUCCESS},
      {65075, ZU_RESOLUTION_TICKS, 2147475000u, ZU_Status_SUCCESS},
      {65076, ZU_RESOLUTION_TICKS, 2147475000u, ZU_Status_VALUE_CLAMPED},
      {3, ZU_RESOLUTION_TICKS, 99000u, ZU_Status_SUCCESS},
      {10, 5, 0u, ZU_Status_INVALID_PARAMETER},
      {10, 7, 0u, ZU_Status_INVALID_PARAMETER},
      {10, UINT32_MAX, 0u, ZU_Status_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // Filled beforehand to show that an unknown unit sets the interval to 0 as well as returning
    // an error.
    ZU_Time_Interval interval = 12345;
    EXPECT_EQ(ZU_Clock_Handler_Convert_To_Time_Interval(handler, c.value, c.unit, &interval),
              c.status)
        << c.value << " in unit " << c.unit;
    EXPECT_EQ(interval, c.interval) << c.value << " in unit " << c.unit;
  }
  EXPECT_EQ(ZU_Clock_Handler_Convert_To_Time_Interval(handler, 1, 1, nullptr),
            ZU_Status_NULL_ARGUMENT);

  // The way back is a division by 1000 that drops the remainder, so 999 us becomes 0 ms and
  // 2147483999 us becomes 2147483 ms. The clamping limit does not apply here: UINT32_MAX gives
  // 4294967 ms.
  const struct {
    ZU_Time_Interval interval;
    uint32_t value;
  } back[] = {{0, 0}, {999, 0}, {1000, 1}, {2147483999u, 2147483}, {UINT32_MAX, 4294967}};
  for (const auto &b : back) {
    uint32_t value = 99;
    uint32_t unit = 99;
    EXPECT_EQ(ZU_Clock_Handler_Convert_From_Time_Interval(handler, b.interval, &value, &unit),
              ZU_Status_SUCCESS);
    EXPECT_EQ(value, b.value);
    EXPECT_EQ(unit, ZU_RESOLUTION_MILLISECONDS);
  }
  EXPECT_EQ(ZU_Clock_Handler_Delete(handler), ZU_Status_SUCCESS);

  // From here on the handle is stale. The other arguments are valid, so the handle is the one
  // reason left for a refusal.
  ZU_Time_Interval interval = 0;
  uint32_t value = 0;
  uint32_t unit = 0;
  EXPECT_EQ(ZU_Clock_Handler_Convert_To_Time_Interval(handler, 1, 1, &interval),
            ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Clock_Handler_Convert_From_Time_Interval(handler, 1, &value, &unit),
            ZU_Status_INVALID_HANDLE);
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  // The three queries have the same signature, which lets one braced list hold them as function
  // pointers.
  for (auto query : {ZU_Clock_Handler_Get_Time, ZU_Clock_Handler_Get_Frequency,
                     ZU_Clock_Handler_Get_Resolution})
    EXPECT_EQ(query(handler, &seconds, &nanoseconds), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Clock_Handler_Set_Time(handler, 1, 1), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Clock_Handler_Delete(nullptr), ZU_Status_INVALID_HANDLE);
}

// ---- time arithmetic ----

TEST(ClockTime, NormaliseGivesTheNanosecondsTheSignOfTheSeconds) {
  const struct {
    // The nanoseconds go in as 64 bits because they may span several seconds, such as 3500000000,
    // which a 32-bit field could not hold.
    int64_t seconds, nanoseconds;
    // Whole seconds are carried first, then one second is moved across if the signs differ: 1 s
    // and -1 ns become 0 s and 999999999 ns. At the ends of the range the seconds saturate while
    // the leftover nanoseconds are kept.
    int64_t want_seconds;
    int32_t want_nanoseconds;
  } cases[] = {
      {0, 0, 0, 0},
      {0, 999999999, 0, 999999999},
      {0, 1000000000, 1, 0},
      {0, 3500000000, 3, 500000000},
      {1, -1, 0, 999999999},
      {5, -2500000000, 2, 500000000},
      {-1, 1, 0, -999999999},
      {-2, -1500000000, -3, -500000000},
      {0, -1000000000, -1, 0},
      {0, -1, 0, -1},
      {INT64_MAX, 1500000000, INT64_MAX, 500000000},
      {INT64_MIN, -1500000000, INT64_MIN, -500000000},
  };
  for (const auto &c : cases) {
    const ZU_Clock_Time t = normalise(c.seconds, c.nanoseconds);
    EXPECT_EQ(t.seconds, c.want_seconds) << c.seconds << " s " << c.nanoseconds << " ns";
    EXPECT_EQ(t.nanoseconds, c.want_nanoseconds) << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

TEST(ClockTime, AddSubtractAndExpiry) {
  const struct {
    // Results are normalised too: 0.6 s + 0.6 s carries to 1.2 s, and 2 s - 3.5 s is -1.5 s with
    // both fields negative. Adding 1 s to INT64_MAX seconds stays at INT64_MAX instead of
    // overflowing.
    ZU_Clock_Time a, b, sum, difference;
  } cases[] = {
      {{0, 600000000}, {0, 600000000}, {1, 200000000}, {0, 0}},
      {{1, 0}, {0, 1}, {1, 1}, {0, 999999999}},
      {{0, 10000000}, {0, 35000000}, {0, 45000000}, {0, -25000000}},
      {{2, 0}, {3, 500000000}, {5, 500000000}, {-1, -500000000}},
      {{-1, -500000000}, {0, 700000000}, {0, -800000000}, {-2, -200000000}},
      {{INT64_MAX, 0}, {1, 0}, {INT64_MAX, 0}, {INT64_MAX - 1, 0}},
  };
  for (const auto &c : cases) {
    const ZU_Clock_Time sum = add(c.a, c.b);
    const ZU_Clock_Time difference = subtract(c.a, c.b);
    EXPECT_EQ(sum.seconds, c.sum.seconds);
    EXPECT_EQ(sum.nanoseconds, c.sum.nanoseconds);
    EXPECT_EQ(difference.seconds, c.difference.seconds);
    EXPECT_EQ(difference.nanoseconds, c.difference.nanoseconds);
  }
  // A remaining time of exactly zero already counts as expired. With zero seconds the sign sits in
  // the nanoseconds alone, so both fields have to be looked at.
  EXPECT_TRUE(qor_internal::expired({0, 0}));
  EXPECT_TRUE(qor_internal::expired({0, -1}));
  EXPECT_TRUE(qor_internal::expired({-1, 0}));
  EXPECT_FALSE(qor_internal::expired({0, 1}));
  EXPECT_FALSE(qor_internal::expired({1, -1}));  // not normalised: still time left
  EXPECT_FALSE(qor_internal::expired({1, 0}));
}

}  // namespace
}  // namespace time_test
