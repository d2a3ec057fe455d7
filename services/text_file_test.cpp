/*
 * Exercises text files against real files in a scratch folder: opening, reading characters,
 * strings and numbers, buffered writing, and staged rewrites. The tests share the global IoStatus,
 * where a code that is set makes text reads and writes do nothing until TakeIoStatus yields and
 * clears it. Many checks therefore take the code before going on. A written file reaches its own
 * name only through RewriteText, CloseText and then CommitRewrite, in that order; DiscardRewrite
 * drops it instead.
 */
#include "services/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "services/block_file.h"
#include "services/io_status.h"
#include "services/rewrite.h"
#include "testsupport/testsupport.h"

namespace services {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Gives each test a closed file f and a status of 0, since a code left by an earlier test would
// silence its reads and writes.
class TextFileTest : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    IoStatus = 0;
  }
  void TearDown() override {
    // Closing may itself set a code, so the status is cleared after it.
    if (f.mode != TextMode::Closed) CloseText(f);
    IoStatus = 0;
    ScratchDir::TearDown();
  }
  void OpenWith(const std::string& content) {
    WriteFile(Path("in.txt"), content);
    Bind(f, "in.txt");
    ResetText(f);
    ASSERT_EQ(IoStatus, 0);
  }
  void Bind(TextFile& t, const std::string& name) {
    std::string full = Path(name);
    AssignText(t, full.c_str(), static_cast<int>(full.size()));
  }
  // The host name that a name opens: the staged file's while a rewrite of it is staged.
  static std::string HostPath(const TextFile& t) {
    HostName host;
    HostNameFor(t.name, host);
    return host;
  }
  // The length of the file behind an open handle.
  static int64_t SizeOf(HostHandle h) {
    int64_t bytes = -1;
    EXPECT_EQ(TheHost->size(h, bytes), 0);
    return bytes;
  }
  // What the file a name opens holds, read through a handle of its own.
  static std::string Content(const TextFile& t) {
    HostHandle h = NoHandle;
    if (TheHost->open(HostPath(t).c_str(), Access::ReadOnly, h) != 0) return "(cannot open)";
    std::string s;
    char buf[256];
    size_t got = 0;
    while (TheHost->read(h, buf, sizeof buf, got) == 0 && got > 0) s.append(buf, got);
    EXPECT_EQ(TheHost->close(h), 0);
    return s;
  }
  TextFile f{};
};

TEST_F(TextFileTest, AFailedOpenIsSeenByOneCheckOnly) {
  Bind(f, "missing.txt");
  ResetText(f);
  // A failed opening returns before it touches the mode, so f stays closed and needs no CloseText.
  EXPECT_EQ(f.mode, TextMode::Closed);
  EXPECT_EQ(TakeIoStatus(), NoSuchFile);
  EXPECT_EQ(TakeIoStatus(), 0);
}

TEST_F(TextFileTest, ASuccessfulOpenKeepsAnEarlierCode) {
  WriteFile(Path("in.txt"), "abc");
  // Opening does not consult the status, and a success never resets it.
  Fail(ShortRead);
  Bind(f, "in.txt");
  ResetText(f);
  EXPECT_EQ(f.mode, TextMode::Reading);
  EXPECT_EQ(TakeIoStatus(), ShortRead);
}

TEST_F(TextFileTest, ADirectoryCannotBeOpenedForReadingOrWriting) {
  std::filesystem::create_directory(Path("sub"));
  Bind(f, "sub");
  ResetText(f);
  EXPECT_EQ(TakeIoStatus(), AccessDenied);
  RewriteText(f);
  EXPECT_EQ(TakeIoStatus(), AccessDenied);
  EXPECT_EQ(f.mode, TextMode::Closed);
}

TEST_F(TextFileTest, ReadingPastTheEndYieldsTheMarkWithoutFailure) {
  // The length is given so that exactly these four bytes are written.
  OpenWith(std::string("a\n\r\x1a", 4));
  EXPECT_EQ(ReadChar(f), 'a');
  EXPECT_EQ(ReadChar(f), 10);
  EXPECT_EQ(ReadChar(f), 13);
  EXPECT_EQ(ReadChar(f), 26);  // a 26 in the file is an ordinary byte here
  // The fourth byte empties the buffer, but the end is met only when a further read finds nothing.
  EXPECT_FALSE(MetEnd(f));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(ReadChar(f), 26);
  EXPECT_TRUE(MetEnd(f));
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(TextFileTest, TheStatusRuleStopsTextReadsAndWritesButNotBlockWrites) {
  OpenWith("xyz");
  Fail(BadNumber);
  EXPECT_EQ(ReadChar(f), 26);
  TakeIoStatus();
  EXPECT_EQ(ReadChar(f), 'x');  // nothing was consumed while the code was set

  TextFile w{};
  Bind(w, "out.txt");
  RewriteText(w);
  Fail(BadNumber);
  // Refused before it reaches the buffer, so these bytes do not turn up in the file once the code
  // is taken.
  WriteChars(w, "lost", 4);
  BlockFile b{};
  std::string blockName = Path("block.bin");
  PathStr name{};
  Assign(name, blockName.c_str(), static_cast<int>(blockName.size()));
  WriteFile(blockName, "");
  AssignBlock(b, name);
  ResetBlock(b, 1, Access::ReadWrite);
  BlockWrite(b, "kept", 4);
  CloseBlock(b);
  // Still the code set above: the block calls in between worked and left it alone.
  EXPECT_EQ(TakeIoStatus(), BadNumber);
  WriteChars(w, "seen", 4);
  // Closing writes out the four buffered bytes, so it must come before the commit.
  CloseText(w);
  CommitRewrite();
  EXPECT_EQ(IoStatus, 0);
  EXPECT_EQ(ReadFile(Path("out.txt")), "seen");
  EXPECT_EQ(ReadFile(blockName), "kept");
}

TEST_F(TextFileTest, WrongModesAndClosingTwice) {
  OpenWith("abc");
  WriteChars(f, "x", 1);
  EXPECT_EQ(TakeIoStatus(), NotOpenForWriting);
  CloseText(f);
  EXPECT_EQ(TakeIoStatus(), 0);
  CloseText(f);
  EXPECT_EQ(TakeIoStatus(), NotOpen);
  ReadChar(f);
  EXPECT_EQ(TakeIoStatus(), NotOpenForReading);
}

TEST_F(TextFileTest, ReadStringStopsInFrontOfCarriageReturnOrMark) {
  OpenWith("ab\tc\nd\re");
  Str<80> s{};
  ReadString(f, s);
  EXPECT_EQ(std::string(s.ch, s.len), "ab\tc\nd");
  EXPECT_EQ(ReadChar(f), 13);
  ReadString(f, s);
  EXPECT_EQ(std::string(s.ch, s.len), "e");
  ReadString(f, s);
  EXPECT_EQ(s.len, 0);

  TextFile g{};
  // Two literals, because in one the 6 would be read as a further hex digit of the escape.
  WriteFile(Path("g.txt"),
            "12345\x1a"
            "6");
  Bind(g, "g.txt");
  ResetText(g);
  // The first read stops at the capacity of 3, the second in front of the mark with only two
  // characters.
  Str<3> shortStr{};
  ReadString(g, shortStr);
  EXPECT_EQ(std::string(shortStr.ch, shortStr.len), "123");
  ReadString(g, shortStr);
  EXPECT_EQ(std::string(shortStr.ch, shortStr.len), "45");
  EXPECT_EQ(ReadChar(g), 26);
  CloseText(g);
}

TEST_F(TextFileTest, NumbersSkipControlCodesAndStopInFrontOfTheirEnd) {
  OpenWith(" \t\r\n\x01 42\t-1.5E1 7");
  EXPECT_EQ(ReadInteger(f), 42);
  // The tab ended the token 42 but was not consumed.
  EXPECT_EQ(ReadChar(f), '\t');
  EXPECT_EQ(ReadReal(f).v, -15.0);
  EXPECT_EQ(ReadReal(f).v, 7.0);  // a last number may end at the end of the file
  // With no token there is nothing to parse, so an absent number yields 0 without BadNumber.
  EXPECT_EQ(ReadReal(f).v, 0.0);  // absent
  EXPECT_EQ(IoStatus, 0);
}

TEST_F(TextFileTest, AMarkEndsTheNumbersWithoutConsumingIt) {
  OpenWith("  \x1a 5");
  // Code 26 lies below 33 yet is not skipped as a blank, so both reads find an empty token and
  // stay in front of it.
  EXPECT_EQ(ReadInteger(f), 0);
  EXPECT_EQ(ReadReal(f).v, 0.0);
  EXPECT_EQ(IoStatus, 0);
  EXPECT_EQ(ReadChar(f), 26);
  EXPECT_EQ(ReadChar(f), ' ');
}

TEST_F(TextFileTest, ALongTokenIsCutAndItsRestIsTheNextNumber) {
  // 33 digits in all: the integer read takes 32 of them, the zeros and the 5, and leaves the 7.
  OpenWith(std::string(31, '0') + "57");
  EXPECT_EQ(ReadInteger(f), 5);
  EXPECT_EQ(ReadReal(f).v, 7.0);
}

TEST_F(TextFileTest, AMalformedNumberSilencesTheRest) {
  OpenWith("12.5 3 4");
  // The whole token 12.5 is consumed before the parser refuses it, so the next number to read is
  // 3.
  EXPECT_EQ(ReadInteger(f), 0);
  EXPECT_EQ(IoStatus, BadNumber);
  EXPECT_EQ(ReadReal(f).v, 0.0);
  TakeIoStatus();
  EXPECT_EQ(ReadReal(f).v, 3.0);  // nothing was consumed while the code was set
}

TEST_F(TextFileTest, WritesGoOutInBuffersOf128Bytes) {
  TextFile w{};
  Bind(w, "out.txt");
  RewriteText(w);
  std::string text(300, 'q');
  WriteChars(w, text.data(), 200);
  // Of 200 bytes, 128 went out when the buffer filled and 72 wait in it.
  EXPECT_EQ(SizeOf(w.handle), 128);
  WriteChars(w, text.data(), 100);
  // 72 + 100 = 172 bytes: another 128 go out and 44 stay until the file is closed.
  EXPECT_EQ(SizeOf(w.handle), 256);
  CloseText(w);
  // Nothing is committed yet, so the text is read from the staged file.
  EXPECT_EQ(Content(w), text);
  EXPECT_EQ(IoStatus, 0);
  DiscardRewrite();
}

TEST_F(TextFileTest, ARewriteReplacesTheFileOnlyWhenCommitted) {
  // Much longer than the new text, so a leftover tail of the old content would show.
  const std::string old(5000, 'z');
  for (bool commit : {false, true}) {
    WriteFile(Path("out.txt"), old);
    TextFile w{};
    Bind(w, "out.txt");
    RewriteText(w);
    std::string temp = HostPath(w);
    // "/.out.txt." has 10 characters; the six of the suffix make it 16.
    EXPECT_EQ(temp.substr(0, dir_.size() + 10), dir_ + "/.out.txt.") << "hidden, beside it";
    EXPECT_EQ(temp.size(), dir_.size() + 16);
    WriteChars(w, "ab", 2);
    CloseText(w);
    EXPECT_EQ(ReadFile(Path("out.txt")), old);
    if (commit) {
      CommitRewrite();
    } else {
      DiscardRewrite();
    }
    EXPECT_EQ(IoStatus, 0);
    EXPECT_EQ(ReadFile(Path("out.txt")), commit ? "ab" : old);
    // Neither way out may leave the staged file behind.
    EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{"out.txt"});
  }
}

}  // namespace
}  // namespace services
