// The one sticky failure code of every file operation.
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

/// Records the failure that the host reported with errno value err.
void FailWithErrno(int err);

/// The status code that the host error err stands for.
uint16_t CodeOfErrno(int err);

}  // namespace services
