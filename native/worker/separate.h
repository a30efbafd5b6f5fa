// Splitting a song into the lead voice and the accompaniment.
#pragma once

#include "media/resample.h"
#include "worker/progress.h"

namespace lyrafold::worker {

struct Stems {
    Channels accompaniment;  // as many channels as the song (a mono song gives one)
    Channels voice;          // one channel
};

// Anything that splits a 48 kHz song into stems; a learned model could take the mask's place.
// The song is handed over, so a separator may reuse its memory for the accompaniment.
class Separator {
public:
    virtual ~Separator() = default;
    virtual Stems separate(Channels song, const Progress& progress) const = 0;
};

// A short-time spectrum with a soft mask. Stereo: what sits in the centre, is harmonic
// (steady over time rather than spread over frequency) and lies in the voice band counts as
// voice. Mono: harmonic and in the voice band. The accompaniment is the rest, so voice plus
// accompaniment give back the song. The accompaniment is written over the song as the
// spectrum moves on, so the whole job holds the song and the voice, no more.
class MaskSeparator final : public Separator {
public:
    Stems separate(Channels song, const Progress& progress) const override;
};

}  // namespace lyrafold::worker
