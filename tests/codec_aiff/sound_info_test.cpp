// What a sound tells about itself through the library's exports, looked up
// with dlsym in the plug-in as a host would: the stored coding beside the PCM
// read hands out, the coding an open refused, and the text chunks (NAME,
// AUTH, "(c) ", ANNO) and COMT comments, in files written by libsndfile and
// sox and in small fixtures for the limits.
#include <dlfcn.h>

#include "codec_fixture.h"

namespace codectest {
namespace {

using zorvtest::aiff::patternSamples;
using zorvtest::aiff::readWholeFile;
using zorvtest::aiff::TempDir;

// These signatures are written out by hand because dlsym returns an untyped pointer. The compiler
// can't compare them with the exports, so a changed export has to be changed here as well.
typedef int (*GetCoding)(ZORV::ZORV_CODEC_STATE*, ZORV::ZORV_CODEC_CODING*);
typedef int (*GetTextCount)(ZORV::ZORV_CODEC_STATE*, unsigned int*);
typedef int (*GetText)(ZORV::ZORV_CODEC_STATE*, unsigned int, ZORV::ZORV_CODEC_TEXT*);

// Its checks are EXPECT, not ASSERT, because an ASSERT can't be used in a function that returns a
// value. After a failed lookup the caller therefore still goes on, with a null pointer.
template <typename F>
F exported(const char* name) {
    // RTLD_NOW resolves the plug-in's undefined functions at load time, so a missing one fails
    // here instead of in the middle of a test. Later calls get the same loaded library, with its
    // reference count raised.
    void* library = dlopen(zorvhost::PluginLoader::defaultPath(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, library) << dlerror();
    F f = reinterpret_cast<F>(dlsym(library, name));
    EXPECT_NE(nullptr, reinterpret_cast<void*>(f)) << name;
    return f;   // the library stays loaded for the test program's life
}

// An owned copy of one text, so results outlast the sound they came from and whole lists can be
// compared at once. The marker is signed: a stored comment may carry -2.
struct Text {
    std::string id;
    std::string text;
    unsigned int timeStamp;
    int marker;
    bool operator==(const Text& o) const {
        return id == o.id && text == o.text && timeStamp == o.timeStamp && marker == o.marker;
    }
};

// GoogleTest finds this operator through the namespace of Text, so it has to stay beside the type.
// Failures then print entries such as COMT:"even"@200/7 instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Text& t) {
    return out << t.id << ":\"" << t.text << "\"@" << t.timeStamp << "/" << t.marker;
}

class SoundInfo : public CodecTest {
protected:
    // The member initialisers run for each test's own fixture object, so the three pointers are
    // ready before the test body starts.
    GetCoding getCoding_ = exported<GetCoding>("ZORV_Codec_GetCoding");
    GetTextCount getTextCount_ = exported<GetTextCount>("ZORV_Codec_GetTextCount");
    GetText getText_ = exported<GetText>("ZORV_Codec_GetText");
    TempDir dir_;

    ZORV::ZORV_CODEC_CODING coding() {
        ZORV::ZORV_CODEC_CODING c;
        // Filling the struct with a non-zero pattern first makes a field the export forgets to
        // write stand out. On zeroed memory a forgotten flags or outputFormat of 0 would pass
        // unnoticed.
        memset(&c, 0x5A, sizeof(c));
        EXPECT_EQ(ZORV_OK, getCoding_(sound_.state(), &c));
        return c;
    }

    std::vector<Text> texts() {
        // The starting value is one no test expects, so a count that was never written shows up as
        // a row of failures and not as an empty list.
        unsigned int count = 12345;
        EXPECT_EQ(ZORV_OK, getTextCount_(sound_.state(), &count));
        std::vector<Text> out;
        for (unsigned int i = 0; i < count; i++) {
            ZORV::ZORV_CODEC_TEXT t;
            EXPECT_EQ(ZORV_OK, getText_(sound_.state(), i, &t));
            // The length leaves out the terminator, so the NUL sits exactly at text[length].
            EXPECT_EQ(0, t.text[t.length]) << "text " << i << " ends in a NUL";
            // Both strings are built from explicit lengths. The id is four characters that need no
            // terminator, and a text may hold a NUL in its middle that a plain C-string copy would
            // stop at.
            out.push_back({std::string(t.id, 4), std::string(t.text, t.length), t.timeStamp, t.marker});
        }
        ZORV::ZORV_CODEC_TEXT past;
        // The index equal to the count is the first invalid one. With no texts at all this asks
        // for index 0, so the empty list is checked too.
        EXPECT_EQ(ZORV_ERR_TAGNOTFOUND, getText_(sound_.state(), count, &past));
        return out;
    }

    // A short sine written as WAV by sox, the input of the tools' conversions.
    std::string sourceWav() {
        // The file holds 0.1 s at 8000 Hz, that is 800 frames of 16-bit stereo. The two channels
        // matter: the unit sizes in the coding table are worked out for stereo.
        const std::string wav = dir_.file("source.wav");
        EXPECT_TRUE(runProgram({"sox", "-V1", "-n", "-r", "8000", "-c", "2", "-b", "16", wav, "synth", "0.1", "sine", "440"}));
        return wav;
    }
};

// ---- the stored coding ---------------------------------------------------------

struct CodingCase {
    const char* option;         // sndfile-convert's encoding option
    const char* type;
    const char* description;
    int storedBits;
    // Bytes of the smallest stored unit across both channels, which holds unitFrames frames.
    // 16-bit PCM needs 2 x 2 = 4 bytes for one frame; ima4 needs 2 x 34 = 68 bytes for 64 frames.
    unsigned int unitBytes;     // stereo
    unsigned int unitFrames;
    int outputFormat;
    unsigned int flags;
};

class StoredCoding : public SoundInfo, public ::testing::WithParamInterface<CodingCase> {};

TEST_P(StoredCoding, SaysWhatIsStoredAndWhatReadHandsOut) {
    expectIndependentTools();
    const CodingCase c = GetParam();
    const std::string out = dir_.file("out.aifc");
    ASSERT_TRUE(runProgram({"sndfile-convert", c.option, sourceWav(), out}));
    ASSERT_EQ(ZORV_OK, openPath(out));
    const ZORV::ZORV_CODEC_CODING got = coding();
    // The type is compared as exactly four characters, which keeps the trailing space of "raw "
    // and relies on no terminator in the field.
    EXPECT_EQ(std::string(c.type), std::string(got.compressionType, 4));
    EXPECT_STREQ(c.description, got.description);
    EXPECT_EQ(c.storedBits, got.storedBits);
    EXPECT_EQ(c.unitBytes, got.storedUnitBytes);
    EXPECT_EQ(c.unitFrames, got.storedUnitFrames);
    EXPECT_EQ(c.outputFormat, got.outputFormat);
    // The coding record and the sound's own format must agree, or a host would size its buffers by
    // one and receive the other.
    EXPECT_EQ(format().format, got.outputFormat);
    EXPECT_EQ(c.flags, got.flags);
    // The compression name is whatever the converter wrote, so just its termination inside the
    // field is checked, not its wording.
    EXPECT_LT(strlen(got.compressionName), sizeof(got.compressionName));
}

// In the table below the two big-endian PCM rows go without this flag. The unsigned 8-bit "raw "
// row carries it although its samples are plain integers.
const unsigned int kDecoded = ZORV::ZORV_CODEC_CODING::kDecoded;

INSTANTIATE_TEST_SUITE_P(
    Writers, StoredCoding,
    ::testing::Values(CodingCase{"-pcm16", "NONE", "16-bit integer PCM, big-endian", 16, 4, 1, 2, 0},
                      CodingCase{"-pcm24", "NONE", "24-bit integer PCM, big-endian", 24, 6, 1, 3, 0},
                      CodingCase{"-float64", "FL64", "64-bit float", 64, 16, 1, 4, kDecoded},
                      CodingCase{"-float32", "FL32", "32-bit float", 32, 8, 1, 4, kDecoded},
                      CodingCase{"-ulaw", "ulaw", "G.711 mu-law", 8, 2, 1, 2, kDecoded},
                      CodingCase{"-alaw", "alaw", "G.711 A-law", 8, 2, 1, 2, kDecoded},
                      CodingCase{"-ima-adpcm", "ima4", "IMA 4:1 ADPCM", 4, 68, 64, 2, kDecoded},
                      CodingCase{"-pcmu8", "raw ", "8-bit unsigned integer PCM", 8, 2, 1, 1, kDecoded}),
    [](const ::testing::TestParamInfo<CodingCase>& p) {
        // GoogleTest takes only letters, digits and underscores in these names. Skipping the first
        // dash and replacing the rest turns "-ima-adpcm" into "ima_adpcm".
        std::string name = p.param.option + 1;
        for (char& ch : name) if (ch == '-') ch = '_';
        return name;
    });

TEST_F(SoundInfo, LittleEndianPcmAndTheFilesOwnNameAreReported) {
    AiffWriter w(AiffWriter::Form::Aifc);
    w.compression("sowt", "little-endian samples").comm(1, 10, 24, 8000).ssnd(patternSamples(24, 1, 10));
    ASSERT_EQ(ZORV_OK, openWriter(w));
    const ZORV::ZORV_CODEC_CODING got = coding();
    EXPECT_EQ("sowt", std::string(got.compressionType, 4));
    EXPECT_STREQ("little-endian samples", got.compressionName);
    EXPECT_STREQ("24-bit integer PCM, little-endian", got.description);
    // Equality, not a bit test: swapped byte order is reported on its own and does not count as
    // decoded.
    EXPECT_EQ(ZORV::ZORV_CODEC_CODING::kLittleEndian, got.flags);
    EXPECT_EQ(3u, got.storedUnitBytes);

    // A name longer than the field is cut, and still ends in a NUL.
    AiffWriter longName(AiffWriter::Form::Aifc);
    // 200 characters still fit the one-byte length of an AIFF-C name, so it is the library's field
    // that cuts the name, to 63 characters and the NUL. The 12-bit depth also shows that the
    // stored size is reported as it is, not rounded up to 16.
    longName.compression("NONE", std::string(200, 'n')).comm(1, 10, 12, 8000).ssnd(patternSamples(12, 1, 10));
    ASSERT_EQ(ZORV_OK, openWriter(longName));
    const ZORV::ZORV_CODEC_CODING cut = coding();
    EXPECT_EQ(std::string(63, 'n'), std::string(cut.compressionName));
    EXPECT_STREQ("12-bit integer PCM, big-endian", cut.description);
    EXPECT_EQ(12, cut.storedBits);
}

// libsndfile writes GSM 06.10 into AIFF-C with an empty compression name: the
// open is refused, and the refused type is there to be named.
TEST_F(SoundInfo, ARefusedCodingIsNamed) {
    expectIndependentTools();
    const std::string out = dir_.file("gsm.aifc");
    const std::string mono = dir_.file("mono.wav");
    // GSM 06.10 codes a single channel, so the stereo file from sourceWav() can't serve as input
    // here.
    ASSERT_TRUE(runProgram({"sox", "-V1", "-n", "-r", "8000", "-c", "1", "-b", "16", mono, "synth", "0.1", "sine", "440"}));
    ASSERT_TRUE(runProgram({"sndfile-convert", "-gsm610", mono, out}));
    ASSERT_EQ(ZORV_ERR_FORMAT, openPath(out));
    // The sound did not open, so coding() has no state to ask. The record kept from the failed
    // open is read instead, and the ASSERT guards the dereference that follows.
    ASSERT_NE(nullptr, sound_.failedOpenCoding());
    const ZORV::ZORV_CODEC_CODING got = *sound_.failedOpenCoding();
    EXPECT_EQ("GSM ", std::string(got.compressionType, 4));
    EXPECT_STREQ("GSM 06.10", got.description);
    EXPECT_EQ(ZORV::ZORV_CODEC_CODING::kRefused, got.flags);
    // A refused coding hands out no PCM, so there is neither an output format nor a unit size to
    // report.
    EXPECT_EQ(0, got.outputFormat);
    EXPECT_EQ(0u, got.storedUnitBytes);

    // A type nobody named: the code alone.
    AiffWriter w(AiffWriter::Form::Aifc);
    w.compression("zzzz", "Private").comm(1, 10, 16, 8000).ssnd(patternSamples(16, 1, 10));
    ASSERT_EQ(ZORV_ERR_FORMAT, openWriter(w));
    ASSERT_NE(nullptr, sound_.failedOpenCoding());
    const ZORV::ZORV_CODEC_CODING unknown = *sound_.failedOpenCoding();
    EXPECT_EQ("zzzz", std::string(unknown.compressionType, 4));
    EXPECT_STREQ("Private", unknown.compressionName);
    // The two strings have different sources: compressionName repeats what the file says, while
    // description stays empty for a type the library has no words for.
    EXPECT_STREQ("", unknown.description);
    EXPECT_EQ(ZORV::ZORV_CODEC_CODING::kRefused, unknown.flags);
}

TEST_F(SoundInfo, CallsWithoutWhatTheyNeedAreRefused) {
    ZORV::ZORV_CODEC_CODING c;
    ZORV::ZORV_CODEC_TEXT t;
    unsigned int count = 0;
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getCoding_(nullptr, &c));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getTextCount_(nullptr, &count));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getText_(nullptr, 0, &t));
    // Never opened: no record behind the state.
    ZORV::CodecAIFF* blank = plugin().createCodec(host_.record(), nullptr);
    // Here the state pointer is valid but nothing was opened behind it, which must give the same
    // error as a null state.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getCoding_(&blank->state, &c));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getTextCount_(&blank->state, &count));
    zorvhost::PluginLoader::destroyCodec(blank);
    // Not a FORM at all: open stops before its record; with no COMM chunk
    // there is nothing to say about a coding.
    for (const Bytes& input : {Bytes(64, 'x'), AiffWriter().ssnd(patternSamples(16, 1, 10)).bytes()}) {
        // The codec is built by hand because the exports are to be asked after a failed open,
        // while the codec and whatever that open left in it still exist.
        ZORV::CodecAIFF* codec = plugin().createCodec(host_.record(), nullptr);
        ASSERT_EQ(ZORV_OK, input_.open(input, Delivery::Disk));
        codec->file = input_.file();
        EXPECT_NE(ZORV_OK, plugin().description()->open(&codec->state, 0, nullptr));
        // The result tells how far the open got. Without a record the call itself is invalid; with
        // a record but no COMM chunk the call is fine and there is just nothing to find.
        const int expected = codec->waveFormatMemory ? ZORV_ERR_TAGNOTFOUND : ZORV_ERR_INVALID_PARAM;
        EXPECT_EQ(expected, getCoding_(&codec->state, &c));
        // The codec is destroyed without a close, so a record left by the failed open is given
        // back to the pool here, while its pointer can still be read.
        if (codec->waveFormatMemory) host_.pool().free(codec->waveFormatMemory, "test", __LINE__, 0);
        zorvhost::PluginLoader::destroyCodec(codec);
        input_.close();
        EXPECT_EQ(nullptr, sound_.failedOpenCoding());
    }
    ASSERT_EQ(ZORV_OK, openWriter(AiffWriter().comm(1, 10, 16, 8000).ssnd(patternSamples(16, 1, 10))));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getCoding_(sound_.state(), nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getTextCount_(sound_.state(), nullptr));
    // This sound has no texts, so index 0 is out of range as well. The expected error shows that
    // the missing output pointer is noticed before the index.
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, getText_(sound_.state(), 0, nullptr));
    EXPECT_TRUE(texts().empty());
}

// ---- texts ---------------------------------------------------------------------

// libsndfile puts its strings after the sound data; a seekable file's walk
// reaches them.
TEST_F(SoundInfo, TextChunksOfLibsndfileAreAllHandedOut) {
    expectIndependentTools();
    const std::string out = dir_.file("strings.aiff");
    ASSERT_TRUE(runProgram({"sndfile-convert", "-pcm16", sourceWav(), out}));
    ASSERT_TRUE(runProgram({"sndfile-metadata-set", "--str-title", "A Title", "--str-artist", "Some One",
                            "--str-copyright", "2027 Someone", "--str-comment", "Notes, odd length", out}));
    ASSERT_EQ(ZORV_OK, openPath(out));
    std::vector<Text> got = texts();
    // The order in which the tool writes its chunks is not under test. Sorting by id gives a fixed
    // order, with "(c) " first because the parenthesis sorts before letters; the four ids differ,
    // so there are no ties.
    std::sort(got.begin(), got.end(), [](const Text& a, const Text& b) { return a.id < b.id; });
    const std::vector<Text> expected = {{"(c) ", "2027 Someone", 0, 0},
                                        {"ANNO", "Notes, odd length", 0, 0},
                                        {"AUTH", "Some One", 0, 0},
                                        {"NAME", "A Title", 0, 0}};
    EXPECT_EQ(expected, got);
}

// sox writes its comment as a COMT chunk before COMM: a stream reaches it too.
TEST_F(SoundInfo, CommentsOfSoxComeWithTheirTimeStamp) {
    expectIndependentTools();
    const std::string out = dir_.file("comment.aiff");
    ASSERT_TRUE(runProgram({"sox", "-V1", sourceWav(), "--comment", "Recorded at home", out}));
    for (Delivery delivery : {Delivery::Disk, Delivery::Pipe}) {
        ASSERT_EQ(ZORV_OK, openBytes(readWholeFile(out), delivery));
        const std::vector<Text> got = texts();
        ASSERT_EQ(1u, got.size()) << deliveryName(delivery);
        EXPECT_EQ("COMT", got[0].id);
        EXPECT_EQ("Recorded at home", got[0].text);
        // The product is 3,153,600,000, which fits an unsigned 32-bit value but not a signed one,
        // hence the u suffix. It lies near the end of 2003 when counted from 1904; a present-day
        // time counted from 1970 would fall well below it.
        EXPECT_GT(got[0].timeStamp, 3600u * 24 * 365 * 100) << "seconds since 1904";
        EXPECT_EQ(0, got[0].marker);
    }
}

// Builds one COMT entry, big-endian: four bytes of time, two of marker, two of text length, then
// the text. The length excludes the pad byte that makes the entry even, so "first" stores 5 and
// takes 8 + 5 + 1 = 14 bytes.
Bytes comment(uint32_t timeStamp, int16_t marker, const std::string& text) {
    Bytes out = {static_cast<uint8_t>(timeStamp >> 24), static_cast<uint8_t>(timeStamp >> 16),
                 static_cast<uint8_t>(timeStamp >> 8),  static_cast<uint8_t>(timeStamp),
                 static_cast<uint8_t>(marker >> 8),     static_cast<uint8_t>(marker),
                 static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
    for (char ch : text) out.push_back(static_cast<uint8_t>(ch));
    if (text.size() % 2) out.push_back(0);
    return out;
}

// The count is passed separately from the entries so that a test can make it disagree with what
// follows.
Bytes comments(std::initializer_list<Bytes> each, uint16_t count) {
    Bytes out = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    for (const Bytes& c : each) out.insert(out.end(), c.begin(), c.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Comments of odd and even length, a marker, and a count that promises more
// than the chunk holds; texts beside them in file order.
TEST_F(SoundInfo, EveryCommentAndTextIsHandedOutAsStored) {
    AiffWriter w;
    // The three entries take 14 + 12 + 8 bytes, 36 with the count field, yet the count says 5. The
    // reader has to stop at the chunk's end, not at the promised number.
    w.chunk("NAME", text("odd"))
        .chunk("COMT", comments({comment(100, 0, "first"), comment(200, 7, "even"), comment(300, -2, "")}, 5))
        .comm(1, 10, 16, 8000)
        .chunk("ANNO", text(std::string("with\0inside", 11)))
        .ssnd(patternSamples(16, 1, 10))
        .chunk("AUTH", Bytes())
        .chunk("APPL", text("not a text"));
    for (Delivery delivery : {Delivery::Disk, Delivery::Pipe}) {
        ASSERT_EQ(ZORV_OK, openWriter(w, delivery));
        std::vector<Text> expected = {{"NAME", "odd", 0, 0},
                                      {"COMT", "first", 100, 0},
                                      {"COMT", "even", 200, 7},
                                      {"COMT", "", 300, -2},
                                      {"ANNO", std::string("with\0inside", 11), 0, 0}};
        // Only a seekable file is walked past the sound data; an empty chunk holds no text.
        EXPECT_EQ(expected, texts()) << deliveryName(delivery);
        // Reading after the texts were fetched shows that collecting them left the sound's
        // position alone. The stored samples are big-endian, so each two-byte pair is reversed for
        // the comparison.
        EXPECT_EQ(zorvtest::aiff::reverseEachSample(patternSamples(16, 1, 10), 2), readAll());
    }
}

// Each text is cut to 16 KiB, all of them to 64 KiB, and no more than 256 are
// kept; the sound plays all the same.
TEST_F(SoundInfo, TextsAreCutToTheirLimits) {
    AiffWriter w;
    w.comm(1, 10, 16, 8000).chunk("ANNO", Bytes(100000, 'a'));
    // With 17 bytes counted per text, the cut ANNO takes 16401 and each NAME 15017. Three NAMEs
    // bring the sum to 61452 and a fourth would exceed 65536, so at least four texts must survive
    // in full or cut to their own limit.
    for (int i = 0; i < 5; i++) w.chunk("NAME", Bytes(15000, static_cast<uint8_t>('b' + i)));
    w.ssnd(patternSamples(16, 1, 10));
    ASSERT_EQ(ZORV_OK, openWriter(w));
    const std::vector<Text> got = texts();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::string(16384, 'a'), got[0].text);
    size_t total = 0;
    for (const Text& t : got) total += t.text.size() + 17;
    EXPECT_LE(total, 65536u);
    EXPECT_EQ(std::string(15000, 'b'), got[1].text);

    AiffWriter many;
    many.comm(1, 10, 16, 8000);
    // Each text is its own index, so a last one of "255" proves that the first 256 were kept.
    // Together they need about 5000 bytes, far below the 64 KiB limit, so just the limit on their
    // number is at work.
    for (int i = 0; i < 300; i++) many.chunk("ANNO", text(std::to_string(i)));
    many.ssnd(patternSamples(16, 1, 10));
    ASSERT_EQ(ZORV_OK, openWriter(many));
    const std::vector<Text> kept = texts();
    ASSERT_EQ(256u, kept.size());
    EXPECT_EQ("255", kept.back().text);
    EXPECT_EQ(zorvtest::aiff::reverseEachSample(patternSamples(16, 1, 10), 2), readAll());
}

// Decoded sounds keep their texts beside the decoder's work area.
TEST_F(SoundInfo, DecodedSoundsKeepTheirTextsToo) {
    AiffWriter w(AiffWriter::Form::Aifc);
    w.fver().compression("ima4", "IMA").comm(2, 0, 16, 8000).chunk("NAME", text("packed"))
        .ssnd(patternSamples(8, 1, 68 * 5, 3)).chunk("ANNO", text("after"));
    ASSERT_EQ(ZORV_OK, openWriter(w));
    const std::vector<Text> expected = {{"NAME", "packed", 0, 0}, {"ANNO", "after", 0, 0}};
    EXPECT_EQ(expected, texts());
    // 68 x 5 bytes are five stereo units of 64 frames, so 320 frames of 4 bytes come out.
    EXPECT_EQ(320u * 4, readAll().size());
    // The second comparison comes after the whole sound was decoded, so a decoder writing over the
    // texts would be caught.
    EXPECT_EQ(expected, texts());
}

TEST(SoundInfoMemory, EveryRefusedAllocationWithTextsGivesAResultAndLeavesNothing) {
    AiffWriter w(AiffWriter::Form::Aifc);
    w.fver().compression("ulaw", "mu").comm(1, 0, 16, 8000).chunk("NAME", text("a name"))
        .chunk("COMT", comments({comment(1, 0, "c")}, 1)).ssnd(patternSamples(8, 1, 100));
    bool sawMemoryFailure = false;
    // A sound that the sweep passes in has to play in full: 100 mu-law bytes become 200 bytes of
    // 16-bit PCM. Asking for 4096 makes the end of the sound part of the expected result.
    auto result = sweepOpenAllocations(w.bytes(), [&](zorvhost::Sound& sound) {
        std::vector<unsigned char> buffer(4096);
        unsigned int got = 0;
        EXPECT_EQ(ZORV_ERR_FILE_EOF, sound.read(buffer.data(), 4096, &got));
        EXPECT_EQ(200u, got);
    }, &sawMemoryFailure);
    // These two checks keep the test from passing emptily: allocations must really have been
    // refused, and at least one refusal must have surfaced as a memory error.
    EXPECT_GE(result.failingRuns, 4);
    EXPECT_TRUE(sawMemoryFailure);
}

}  // namespace
}  // namespace codectest
