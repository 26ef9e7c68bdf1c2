#pragma once

namespace pelorin::platform {

// The first call of both programs. Opens the null device onto any of the standard descriptors
// 0 to 2 that the program was started without, so that no pipe or file opened later lands on
// one of them (printed lines would then go into it); and makes a write to a pipe whose reader
// has gone fail with an error instead of ending the process.
void prepare_standard_streams();

}  // namespace pelorin::platform
