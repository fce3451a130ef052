#include <cstddef>

#include "vorlog/traceformat/format.h"

namespace vorlog::trace::format {
namespace {

std::uint32_t SealCrc(std::uint32_t usedBytes, std::uint32_t payloadCrc) {
    const std::uint32_t seal[2] = {usedBytes, payloadCrc};
    return Crc32c(seal, sizeof seal);
}

}  // namespace

void SealBlock(BlockHeader2* h, const void* payload, std::uint32_t usedBytes) {
    h->magic = kBlockMagic2;
    h->capacity = static_cast<std::uint32_t>(sizeof(BlockHeader2)) + usedBytes;
    h->headerCrc = Crc32c(h, offsetof(BlockHeader2, headerCrc));
    h->usedBytes = usedBytes;
    h->payloadCrc = Crc32c(payload, usedBytes);
    h->sealCrc = SealCrc(h->usedBytes, h->payloadCrc);
}

bool HeaderValid(const BlockHeader2& h) {
    return h.magic == kBlockMagic2 && h.headerCrc == Crc32c(&h, offsetof(BlockHeader2, headerCrc));
}

SealState SealOf(const BlockHeader2& h) {
    const bool sealed = h.sealCrc == SealCrc(h.usedBytes, h.payloadCrc) && h.capacity >= sizeof(BlockHeader2) &&
                        h.usedBytes <= h.capacity - sizeof(BlockHeader2);
    return sealed ? SealState::kSealed : SealState::kOpen;
}

bool PayloadMatches(const BlockHeader2& h, const void* payload) { return h.payloadCrc == Crc32c(payload, h.usedBytes); }

}  // namespace vorlog::trace::format
