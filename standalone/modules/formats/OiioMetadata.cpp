/*
 * Carries descriptive header fields from an image that was read to one that is written. MetadataOf
 * copies the kept fields out of an OpenImageIO spec into FileAttribute records, each with its type
 * taken apart into four numbers and its own copy of the values. PutMetadata rebuilds the type from
 * those numbers and skips a record whose values do not fill it exactly. AddExtraChannels extends a
 * spec whose main channels are already set up.
 */
#include "standalone/modules/formats/OiioMetadata.h"

#include <algorithm>
#include <cstring>

namespace brevan::cli {

namespace {

using OIIO::TypeDesc;

// The prefixes of fields that belong to the reader or the writer, not to the picture.
constexpr const char* StorageFields[] = {"oiio:",   "openexr:", "tiff:",   "jpeg:", "png:",     "dpx:",
                                         "cineon:", "bmp:",     "targa:",  "sgi:",  "webp:",    "pnm:",
                                         "hdr:",    "rla:",     "ffmpeg:", "heif:", "jpeg2000:"};

// Case counts, and the colon is part of each prefix: "tiff:x" is dropped while "tiffx" stays. A
// name shorter than a prefix never matches it.
bool Kept(const std::string& name) {
    if (name == "compression" || name == "planarconfig" || name == "ICCProfile") return false;
    const auto prefixed = [&](const char* prefix) { return name.compare(0, std::strlen(prefix), prefix) == 0; };
    return std::none_of(std::begin(StorageFields), std::end(StorageFields), prefixed);
}

}  // namespace

TypeDesc TypeDescOf(ChannelType type) {
    switch (type) {
        case ChannelType::UInt8: return TypeDesc::UINT8;
        case ChannelType::UInt16: return TypeDesc::UINT16;
        case ChannelType::Half: return TypeDesc::HALF;
        case ChannelType::Float: break;
    }
    // Float leaves the switch to land here, so a value outside the enum gets FLOAT as well.
    return TypeDesc::FLOAT;
}

FileMetadata MetadataOf(const OIIO::ImageSpec& stored, const std::string& format) {
    FileMetadata metadata;
    metadata.format = format;
    metadata.compression = stored.get_string_attribute("compression");
    for (const OIIO::ParamValue& field : stored.extra_attribs) {
        const std::string name = field.name().string();
        if (!Kept(name) || field.nvalues() < 1) continue;
        TypeDesc type = field.type();
        // Several values are folded into one longer array, so that numelements and size cover them
        // all: 2 values of an array of 4 become length 8, and 3 values of a non-array become
        // length 3.
        if (field.nvalues() > 1) type.arraylen = (type.arraylen > 0 ? type.arraylen : 1) * field.nvalues();
        FileAttribute attribute;
        attribute.name = name;
        attribute.type = {type.basetype, type.aggregate, type.vecsemantics, type.arraylen};
        if (type.basetype == TypeDesc::STRING) {
            const auto* values = static_cast<const char* const*>(field.data());
            for (size_t i = 0; i < type.numelements() * type.aggregate; ++i) {
                attribute.strings.emplace_back(values[i] != nullptr ? values[i] : "");
            }
        } else if (type.basetype == TypeDesc::PTR || type.basetype == TypeDesc::UNKNOWN) {
            continue;  // an address means nothing in another file
        } else {
            const auto* bytes = static_cast<const unsigned char*>(field.data());
            attribute.data.assign(bytes, bytes + type.size());
        }
        metadata.attributes.push_back(std::move(attribute));
    }
    return metadata;
}

void PutMetadata(const WriteHeader& asked, OIIO::ImageSpec& header) {
    if (asked.attributes != nullptr) {
        for (const FileAttribute& attribute : *asked.attributes) {
            const auto& [base, aggregate, semantics, length] = attribute.type;
            const TypeDesc type(static_cast<TypeDesc::BASETYPE>(base), static_cast<TypeDesc::AGGREGATE>(aggregate),
                                static_cast<TypeDesc::VECSEMANTICS>(semantics), length);
            if (type.basetype == TypeDesc::STRING) {
                std::vector<const char*> values;
                for (const std::string& text : attribute.strings) values.push_back(text.c_str());
                // The call reads as many pointers as the type asks for, so a shorter list would be
                // overrun; an attribute whose count differs is left out.
                if (values.size() == type.numelements() * type.aggregate) {
                    header.attribute(attribute.name, type, values.data());
                }
            } else if (type.basetype != TypeDesc::UNKNOWN && attribute.data.size() == type.size()) {
                header.attribute(attribute.name, type, attribute.data.data());
            }
        }
    }
    if (!asked.compression.empty()) header.attribute("compression", asked.compression);
}

void AddExtraChannels(const WriteHeader& asked, OIIO::ImageSpec& header) {
    if (asked.extras == nullptr || asked.extras->names.empty()) return;
    // The per-channel list must cover the existing channels too: four half channels and one float
    // extra give five entries. header needs its format, nchannels and channel names set before
    // this, and types must be as long as names.
    header.channelformats.assign(static_cast<size_t>(header.nchannels), header.format);
    for (size_t c = 0; c < asked.extras->names.size(); ++c) {
        header.channelnames.push_back(asked.extras->names[c]);
        header.channelformats.push_back(TypeDescOf(asked.extras->types[c]));
    }
    header.nchannels = static_cast<int>(header.channelnames.size());
}

}  // namespace brevan::cli
