// Event records across the channel: the records as they are, then the bytes of each
// sysex block they carry, so that the other side can make blocks of its own for them.
#pragma once

#include "channel/Payload.h"
#include "interfaces/MfxInterfaces.h"

class SysexAllocator;

namespace channel {

// Every record of the list, each block's bytes read through the list's allocator.
void writeRecords(PayloadWriter& w, IMfxEventList* list);
// One record, its block read through the allocator.
void writeRecord(PayloadWriter& w, const MfxEvent& record, IMfxSysexAllocator* allocator);
// Adds each record to the list, a block it carries copied into a new block of the
// list's allocator; a block that named none on the other side names none here either.
// False when the payload was short or odd: what was read whole is added.
bool readRecords(PayloadReader& r, IMfxEventList* list);
// Records into a plain array, their blocks made by the allocator (the caller frees them).
// False when the payload was short or odd: out is then empty, its blocks given back.
bool readRecords(PayloadReader& r, SysexAllocator* allocator, std::vector<MfxEvent>* out);

void writeShortRecords(PayloadWriter& w, IMfxShortEventList* list);
bool readShortRecords(PayloadReader& r, IMfxShortEventList* list);

// Whether a record's type carries a sysex block.
inline bool carriesBlock(const MfxEvent& e) { return e.type == MfxSysex || e.type == MfxBlock9 || e.type == MfxBlock10; }

}  // namespace channel
