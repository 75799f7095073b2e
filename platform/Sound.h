// Plays a sound file asynchronously, without a default sound and without
// waiting for a sound in progress.  Linux has no sound player here: nothing plays.
#pragma once

#include <string>

namespace platform {
void PlaySoundFile(const std::string& path);
}
