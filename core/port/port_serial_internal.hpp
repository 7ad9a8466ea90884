// The termios settings of a serial port, kept apart from the device so that
// every setting can be checked without hardware.
#pragma once

#include <termios.h>

#include <cstdint>

namespace qor_internal {

// The speed constant for a baud rate; false for a rate the terminal
// interface has no constant for.
bool serial_speed(uint32_t baud_rate, speed_t &speed);

// `settings` (the port's current ones) made raw, with the receiver on, the
// modem lines ignored, reads returning what is there, and the speed, byte
// size (5..8), stop bits (1 or 2) and parity index (0 none, 1 even, 2 odd,
// 3 space, 4 mark) given. False, leaving `settings` unchanged, for a value
// outside those.
bool make_serial_settings(termios &settings, uint32_t baud_rate, uint32_t byte_size,
                          uint32_t stop_bits, uint32_t parity);

// The control bits that carry the line format (byte size, parity, stop bits).
constexpr tcflag_t kSerialLineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

}  // namespace qor_internal
