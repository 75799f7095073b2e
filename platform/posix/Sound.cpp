/*
 * Accepts a sound file path and plays nothing on POSIX.
 */
#include "platform/Sound.h"

namespace platform {
void PlaySoundFile(const std::string&) {}
}
