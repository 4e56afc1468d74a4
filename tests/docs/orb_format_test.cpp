// docs/orb-format.md must stay true: its worked example is the converter's output for
// the bundled example byte for byte, and its opcode table is the code's table.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "track/track.h"

namespace ruzizi {
namespace {

std::string document() {
    Bytes bytes = read_file(std::filesystem::path(RUZIZI_SOURCE_ROOT) / "docs" / "orb-format.md");
    return std::string(bytes.begin(), bytes.end());
}

// The worked example as the document spells it: the bytes of every line, each line's
// offset checked against the bytes before it, and the size of the sample data the
// dump leaves out.
struct Dump {
    Bytes bytes;
    std::uint64_t sample_data = 0;
    bool complete = false;  // the block was found and ended with its sample data line
};

// Lines of the block look like `0x01f: ab 20 00*13 ; comment`. A token HH*N is N bytes
// HH, a token *N repeats the whole line N times, and +N as the only token stands for N
// bytes of sample data, on the last line.
Dump parse_dump(const std::string& text) {
    Dump dump;
    const std::string opening = "\n```hex\n";
    const std::size_t begin = text.find(opening);
    if (begin == std::string::npos) {
        ADD_FAILURE() << "no ```hex block in the document";
        return dump;
    }
    std::istringstream block(text.substr(begin + opening.size(), text.find("\n```", begin + 1) - begin - opening.size()));
    std::string line;
    while (std::getline(block, line)) {
        std::string bytes_part = line.substr(0, line.find(';'));
        if (bytes_part.find_first_not_of(' ') == std::string::npos) continue;
        SCOPED_TRACE(line);
        if (dump.complete) {
            ADD_FAILURE() << "a line follows the sample data line";
            return dump;
        }
        const std::size_t colon = bytes_part.find(':');
        if (colon == std::string::npos) {
            ADD_FAILURE() << "line without an offset";
            return dump;
        }
        if (std::stoul(bytes_part.substr(0, colon), nullptr, 16) != dump.bytes.size()) {
            ADD_FAILURE() << "the line's offset should be 0x" << std::hex << dump.bytes.size();
            return dump;
        }
        std::istringstream tokens(bytes_part.substr(colon + 1));
        Bytes line_bytes;
        unsigned line_repeats = 1;
        for (std::string token; tokens >> token;) {
            if (token[0] == '+') {
                dump.sample_data = std::stoull(token.substr(1));
                dump.complete = true;
            } else if (token[0] == '*') {
                line_repeats = static_cast<unsigned>(std::stoul(token.substr(1)));
            } else {
                const std::size_t star = token.find('*');
                const unsigned count = star == std::string::npos ? 1u : static_cast<unsigned>(std::stoul(token.substr(star + 1)));
                EXPECT_EQ(token.substr(0, star).size(), 2u) << "a byte is two hex digits: " << token;
                line_bytes.insert(line_bytes.end(), count, static_cast<std::uint8_t>(std::stoul(token.substr(0, star), nullptr, 16)));
            }
        }
        for (unsigned i = 0; i < line_repeats; ++i) dump.bytes.insert(dump.bytes.end(), line_bytes.begin(), line_bytes.end());
    }
    if (!dump.complete) ADD_FAILURE() << "the dump does not end with the +N line of the sample data";
    return dump;
}

TEST(OrbFormatDocument, WorkedExampleIsTheConvertersOutputForTheBundledExample) {
    const Dump dump = parse_dump(document());
    const Converted converted = convert_bytes(read_file(std::filesystem::path(RUZIZI_SOURCE_ROOT) / "examples" / "example.mod"));
    ASSERT_EQ(converted.status, 0) << converted.console;
    const Bytes& out = converted.output;
    ASSERT_LE(dump.bytes.size(), out.size());
    for (std::size_t i = 0; i < dump.bytes.size(); ++i) {
        ASSERT_EQ(dump.bytes[i], out[i]) << "first difference at offset 0x" << std::hex << i;
    }
    EXPECT_EQ(dump.sample_data, out.size() - dump.bytes.size()) << "sample data behind the dumped bytes";
}

struct OpcodeName {
    const char* name;
    Opcode value;
};
// Spelled out here so that the compiler checks every name the document may use.
constexpr OpcodeName opcode_names[] = {
    {"OP_NOTE", OP_NOTE},         {"OP_INSTRUMENT", OP_INSTRUMENT}, {"OP_EFFECT_0", OP_EFFECT_0},
    {"OP_EFFECT_1", OP_EFFECT_1}, {"OP_EFFECT_2", OP_EFFECT_2},     {"OP_EFFECT_3", OP_EFFECT_3},
    {"OP_EFFECT_4", OP_EFFECT_4}, {"OP_EFFECT_5", OP_EFFECT_5},     {"OP_EFFECT_6", OP_EFFECT_6},
    {"OP_EFFECT_7", OP_EFFECT_7}, {"OP_EFFECT_8", OP_EFFECT_8},     {"OP_EFFECT_9", OP_EFFECT_9},
    {"OP_EFFECT_A", OP_EFFECT_A}, {"OP_EFFECT_B", OP_EFFECT_B},     {"OP_EFFECT_C", OP_EFFECT_C},
    {"OP_EFFECT_D", OP_EFFECT_D}, {"OP_EFFECT_E", OP_EFFECT_E},     {"OP_EFFECT_F", OP_EFFECT_F},
    {"OP_S3M_C", OP_S3M_C},       {"OP_S3M_D", OP_S3M_D},           {"OP_S3M_E", OP_S3M_E},
    {"OP_S3M_F", OP_S3M_F},
};
static_assert(sizeof opcode_names / sizeof opcode_names[0] == OPCODE_COUNT - 1);

const OpcodeName* opcode_named(const std::string& name) {
    for (const OpcodeName& o : opcode_names) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

TEST(OrbFormatDocument, OpcodeTableMatchesTheCodesTable) {
    const std::string text = document();
    // Rows of the opcode table: | value | `name` | operand bytes | ...
    const std::regex row(R"(\n\| *(\d+) *\| *`(OP_[A-Z0-9_]+)` *\| *(\d+) *\|)");
    std::set<unsigned> listed;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        SCOPED_TRACE(name);
        const unsigned value = static_cast<unsigned>(std::stoul((*it)[1]));
        const OpcodeName* known = opcode_named(name);
        ASSERT_NE(known, nullptr) << "the code has no such opcode";
        EXPECT_EQ(value, unsigned{known->value});
        EXPECT_EQ(std::stoul((*it)[3]), unsigned{opcode_operand_counts[known->value]}) << "operand bytes";
        EXPECT_TRUE(listed.insert(value).second) << "listed twice";
    }
    for (const OpcodeName& o : opcode_names) EXPECT_EQ(listed.count(o.value), 1u) << o.name << " is not in the table";

    // Every opcode the prose names is one of them.
    const std::regex mention(R"(OP_[A-Za-z0-9_]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mention); it != std::sregex_iterator(); ++it) {
        EXPECT_NE(opcode_named(it->str()), nullptr) << it->str() << " is named but is not an opcode";
    }
}

// The header values section 4 says the library refuses, set in the example's ORB file.
TEST(OrbFormatDocument, LibraryRefusesTheHeaderCountsTheDocumentNames) {
    const Converted converted = convert_bytes(read_file(std::filesystem::path(RUZIZI_SOURCE_ROOT) / "examples" / "example.mod"));
    ASSERT_EQ(converted.status, 0) << converted.console;
    ASSERT_NE(load_bytes(converted.output).module, nullptr);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        ErrorCode error;
        const char* message;
    };
    const Case cases[] = {
        {"33 channels", 4, 33, ERR_HEADER, "Error loading module header"},
        {"255 channels", 4, 255, ERR_HEADER, "Error loading module header"},
        {"no channel", 4, 0, ERR_ALLOC, "Failed allocating structure"},
        {"no sample", 11, 0, ERR_ALLOC, "Failed allocating structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = converted.output;
        bytes[c.at] = c.value;
        const Loaded loaded = load_bytes(bytes);
        EXPECT_EQ(loaded.module, nullptr);
        EXPECT_EQ(loaded.error, c.error);
        EXPECT_STREQ(error_text(loaded.error), c.message);
    }
}

}  // namespace
}  // namespace ruzizi
