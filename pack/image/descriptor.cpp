// descriptor.cpp - filling a stub's descriptor: the block's place, its identity and the build texts.
#include <string.h>

#include "launcher/descriptor_layout.h"
#include "pack/support/errors.h"
#include "pack/image/image.h"
#include "pack/support/text.h"

namespace pack::image {

namespace {

void putLittleEndian(uint8_t* at, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

struct TextField {
    const std::string DescriptorValues::*text;
    const char* option;
    unsigned capacity;
};

const TextField kTextFields[] = {
    {&DescriptorValues::spec, "--spec", TALVIR_DESCRIPTOR_SPEC_UNITS},
    {&DescriptorValues::product, "--product", TALVIR_DESCRIPTOR_TEXT_UNITS},
    {&DescriptorValues::version, "--app-version", TALVIR_DESCRIPTOR_TEXT_UNITS},
    {&DescriptorValues::fileVersion, "--file-version", TALVIR_DESCRIPTOR_TEXT_UNITS},
    {&DescriptorValues::productVersion, "--product-version", TALVIR_DESCRIPTOR_TEXT_UNITS},
};

}  // namespace

void checkDescriptorTexts(const DescriptorValues& values) {
    for (const TextField& field : kTextFields) {
        const std::string& text = values.*field.text;
        std::optional<std::u16string> wide = utf8ToUtf16(text);
        if (!wide) throw Error(std::string(field.option) + " is not valid UTF-8");
        if (text.find('\0') != std::string::npos) throw Error(std::string(field.option) + " holds a NUL character");
        // One unit is kept for the terminator, whichever the target's unit.
        if (text.size() >= field.capacity || wide->size() >= field.capacity) {
            throw Error(std::string(field.option) + " is too long: at most " + std::to_string(field.capacity - 1) +
                        " bytes");
        }
    }
}

void fillDescriptor(uint8_t* at, uint64_t available, unsigned unitSize, const DescriptorValues& values,
                    int64_t blockDelta, uint64_t blockOffset, uint64_t blockLength, uint64_t fileSize) {
    checkDescriptorTexts(values);
    uint64_t size = TALVIR_DESCRIPTOR_SIZE(unitSize);
    uint32_t version = 0, unit = 0;
    if (available >= size) {
        memcpy(&version, at + TALVIR_DESCRIPTOR_VERSION_AT, 4);
        memcpy(&unit, at + TALVIR_DESCRIPTOR_UNIT_SIZE_AT, 4);
    }
    if (available < size || memcmp(at, TALVIR_DESCRIPTOR_MAGIC, TALVIR_DESCRIPTOR_MAGIC_SIZE) != 0 ||
        version != TALVIR_DESCRIPTOR_LAYOUT_VERSION || unit != unitSize) {
        throw Error("the stub holds no descriptor this talvir-pack can fill (another version of the stub?)");
    }
    putLittleEndian(at + TALVIR_DESCRIPTOR_BLOCK_DELTA_AT, static_cast<uint64_t>(blockDelta), 8);
    putLittleEndian(at + TALVIR_DESCRIPTOR_BLOCK_OFFSET_AT, blockOffset, 8);
    putLittleEndian(at + TALVIR_DESCRIPTOR_BLOCK_LENGTH_AT, blockLength, 8);
    putLittleEndian(at + TALVIR_DESCRIPTOR_FILE_SIZE_AT, fileSize, 8);
    memcpy(at + TALVIR_DESCRIPTOR_IDENTITY_AT, values.identity.data(), values.identity.size());
    at[TALVIR_DESCRIPTOR_PRUNE_AT] = values.prune ? 1 : 0;
    at[TALVIR_DESCRIPTOR_CHECK_CONTENT_AT] = values.checkContent ? 1 : 0;
    uint8_t* text = at + TALVIR_DESCRIPTOR_TEXTS_AT;
    for (const TextField& field : kTextFields) {
        memset(text, 0, field.capacity * unitSize);
        const std::string& utf8 = values.*field.text;
        if (unitSize == 1) {
            memcpy(text, utf8.data(), utf8.size());
        } else {
            std::u16string wide = utf8ToUtf16(utf8).value();
            for (size_t i = 0; i < wide.size(); ++i) putLittleEndian(text + 2 * i, wide[i], 2);
        }
        text += field.capacity * unitSize;
    }
}

}  // namespace pack::image
