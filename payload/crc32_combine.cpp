// crc32_combine.cpp - the CRC-32 of two pieces from the CRC-32 of each, by multiplication in GF(2) modulo the polynomial.
//
// A CRC-32 is the remainder of the message times x^32 modulo the polynomial
// (bits reflected, as zlib keeps them). Appending n bytes to a message
// multiplies its remainder by x^(8n), so crc(A B) = crc(A) * x^(8 |B|) + crc(B);
// x^(8n) is made from the squares x^(2^k), computed once.
#include "payload/crc32.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // reflected
constexpr uint32_t kOne = 1u << 31;             // x^0 in the reflected order

// a * b modulo the polynomial.
uint32_t multiplyModulo(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = kOne; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

struct PowerTable {
    uint32_t squares[64];  // x^(2^k)
    PowerTable() {
        squares[0] = kOne >> 1;  // x^1
        for (int k = 1; k < 64; ++k) squares[k] = multiplyModulo(squares[k - 1], squares[k - 1]);
    }
};

// x^(8 * bytes) modulo the polynomial.
uint32_t shiftByBytes(uint64_t bytes) {
    static const PowerTable table;
    uint32_t power = kOne;
    uint64_t bits = bytes;
    for (int k = 3; bits != 0 && k < 64; ++k, bits >>= 1) {
        if ((bits & 1) != 0) power = multiplyModulo(table.squares[k], power);
    }
    return power;
}

}  // namespace

uint32_t combineCrc32(uint32_t first, uint32_t second, uint64_t secondLength) {
    return multiplyModulo(shiftByBytes(secondLength), first) ^ second;
}
