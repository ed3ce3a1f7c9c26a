// The notes a filter in a helper process started and has not ended yet, by the path they
// took, so that none is left sounding when its helper stops: the live path's note-ons,
// and the timed path's note-ons without a duration (a note with one ends by itself).
#pragma once

#include <cstdint>
#include <cstring>

#include "MfxInterfaces.h"

class HangingNotes {
public:
    void live(const MfxShortEvent& e) { count(live_, e.status & 0x0F, e.status & 0xF0, e.data1, e.data2); }
    void timed(const MfxEvent& e) {
        if (e.channel > 15) return;
        if (e.type == MfxNote && mfxdata::noteDuration(e) == 0) {
            count(timed_, e.channel, 0x90, mfxdata::byteAt(e, 10), mfxdata::byteAt(e, 11));
        } else if (e.type == MfxShortMessage) {
            const uint8_t status = mfxdata::byteAt(e, 10);
            if (status >= 0x80) count(timed_, e.channel, status & 0xF0, mfxdata::byteAt(e, 11), mfxdata::byteAt(e, 12));
        }
    }
    // Calls end(channel, key) once for each note still sounding on a path, and forgets them.
    template <class F>
    void endLive(F&& end) { endAll(live_, end); }
    template <class F>
    void endTimed(F&& end) { endAll(timed_, end); }

private:
    typedef uint8_t Keys[16][128];
    static void count(Keys& keys, int channel, int kind, uint8_t key, uint8_t velocity) {
        if (key > 127) return;
        uint8_t& n = keys[channel][key];
        if (kind == 0x90 && velocity > 0) {
            if (n < 255) ++n;
        } else if (kind == 0x80 || kind == 0x90) {
            // One note-off ends the key, however often it was struck.
            n = 0;
        }
    }
    template <class F>
    static void endAll(Keys& keys, F& end) {
        for (int channel = 0; channel < 16; ++channel)
            for (int key = 0; key < 128; ++key)
                if (keys[channel][key]) {
                    keys[channel][key] = 0;
                    end(uint8_t(channel), uint8_t(key));
                }
    }
    Keys live_ = {};
    Keys timed_ = {};
};
