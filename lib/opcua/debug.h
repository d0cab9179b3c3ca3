// The client's diagnostic switch. With it on, the client traces its connection work on standard
// error as lines "debug: ..." without a date; with it off it writes none. The switch is set once
// at start-up and read from any thread.
#pragma once

namespace opcua {

void setDebug(bool on);
bool debugEnabled();

// Writes "debug: " and the formatted text as one line when the switch is on.
void debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace opcua
