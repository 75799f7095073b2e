/*
 * Plays a sound file in the background, without interrupting a sound already playing.
 */
#include "platform/Sound.h"

#include <windows.h>
#include <mmsystem.h>

namespace platform {
void PlaySoundFile(const std::string& path)
{
    ::PlaySoundA(path.c_str(), nullptr, SND_ASYNC | SND_FILENAME | SND_NODEFAULT | SND_NOSTOP);
}
}
