/*
 * Records the chords it accepts instead of sending them, with flags to make it refuse.
 */
#pragma once
#include "Platform/Input/SyntheticKeyboard.h"

#include <functional>
#include <vector>

namespace brintovale {

class FakeSyntheticKeyboard : public SyntheticKeyboard {
public:
    bool canPost() override { return postAllowed; }
    bool canListen() override { return listenAllowed; }
    bool post(Chord chord) override
    {
        if (!postAllowed || refuse)
            return false;
        posted.push_back(chord);
        // The chord is already in the record when the callback runs; a refused chord reaches
        // neither.
        if (onPost)
            onPost(chord);
        return true;
    }

    bool postAllowed = true;
    bool listenAllowed = true;
    bool refuse = false;
    std::vector<Chord> posted;
    std::function<void(Chord)> onPost;
};

} // namespace brintovale
