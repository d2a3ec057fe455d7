// The one sticky failure code of every file operation, and the rule that the operations obey.
//
// The status rule: only the text reads and writes (characters, strings, numbers, line ends and
// console output) look at IoStatus first; while it is nonzero they do nothing, consume nothing
// and yield their empty value (the mark 26, the empty string, 0). Every other operation acts
// whatever IoStatus holds. An operation that fails stores its own code, replacing any code
// already there; one that succeeds leaves IoStatus as it was. Only the explicit check,
// TakeIoStatus, resets it.
#pragma once

#include <cstdint>

namespace services {

inline constexpr uint16_t ShortRead = 100;          // a block read met the end of the file
inline constexpr uint16_t ShortWrite = 101;         // a write stored fewer bytes than given
inline constexpr uint16_t NeverBound = 102;         // a block file never bound to a name was opened
inline constexpr uint16_t NotOpen = 103;            // the file variable is not open
inline constexpr uint16_t NotOpenForReading = 104;  // a text read from a file not open for reading
inline constexpr uint16_t NotOpenForWriting = 105;  // a text write to a file not open for writing
inline constexpr uint16_t BadNumber = 106;          // a number read from text was malformed

// Codes the host gives for its own failures (see host.h); the same cause gives the same code on
// every host.
inline constexpr uint16_t NoSuchFile = 2;
inline constexpr uint16_t NoSuchPath = 3;
inline constexpr uint16_t TooManyOpenFiles = 4;
inline constexpr uint16_t AccessDenied = 5;
inline constexpr uint16_t WriteProtected = 150;  // device errors are 150 + the device's error
inline constexpr uint16_t DriveNotReady = 152;
inline constexpr uint16_t GeneralFailure = 162;

/// The code of the failure recorded last, 0 when none is recorded.
extern uint16_t IoStatus;

/// The explicit check: yields IoStatus and resets it to 0.
uint16_t TakeIoStatus();

/// Records code as the latest failure, replacing any code already there.
void Fail(uint16_t code);

}  // namespace services
