/*
 * Numbers the kinds of session message from 1 to 18, without gaps or repeats. Both ends must hold
 * the same numbers, since the code is what tells the receiver which payload layout to apply.
 */
#pragma once
// One-byte message type codes of the session protocol.
#include <cstdint>

namespace morvask {

struct Msg {
    static constexpr std::uint8_t frame = 1;
    static constexpr std::uint8_t mouse = 2;
    static constexpr std::uint8_t key = 3;
    static constexpr std::uint8_t clip = 4;
    static constexpr std::uint8_t fileBegin = 5;
    static constexpr std::uint8_t fileChunk = 6;
    static constexpr std::uint8_t fileEnd = 7;
    static constexpr std::uint8_t quality = 8;
    static constexpr std::uint8_t bye = 9;
    static constexpr std::uint8_t requestFull = 10;
    static constexpr std::uint8_t accept = 11;
    static constexpr std::uint8_t deny = 12;
    static constexpr std::uint8_t clipFilesBegin = 13;
    static constexpr std::uint8_t clipFilesChunk = 14;
    static constexpr std::uint8_t clipFilesEnd = 15;
    static constexpr std::uint8_t resolution = 16;
    static constexpr std::uint8_t resolutionAck = 17;
    // The highest code in use; a new type needs an unused number, as the compiler accepts two
    // constants of equal value.
    static constexpr std::uint8_t ping = 18;
};

}  // namespace morvask
