/*
 * Checks AES-256-GCM sealing and opening through one-shot functions, a reusable cipher object,
 * openers and sealers that work in pieces, tag replacement and a double layer. The one-shot pair
 * is held against published vectors first, and later tests use it as the reference for the bytes,
 * plaintext and error text of the other routes. Sealed bytes are laid out as a 12-byte nonce, the
 * ciphertext, then a 16-byte tag, and many tests slice or count by that layout. Where sealed bytes
 * must be equal, the test passes a fixed nonce; otherwise two seals of the same input differ.
 */
#include "vorna/security/crypto/symmetric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/crypto_test_support.h"

namespace vorna::crypto {
namespace {

using testing_support::unhex;

// Opened plaintext comes back as SecureBytes; copying it into a string lets gtest compare and
// print it.
std::string str(const SecureBytes& b) { return b.copy_to_string(); }

// Turns a throw into text, so one EXPECT_EQ checks both that the call failed and why. A call that
// succeeds yields "<no error>", which matches no expected message. Something thrown that does not
// derive from std::exception passes straight through.
template <class Fn>
std::string message_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Exactly 32 bytes, the one length the key checks accept. Tests of refused lengths build their own
// keys.
const std::string kKey(32, 'k');

// The AES-256 test vectors published with GCM (McGrew and Viega, cases 13-16).
TEST(AesGcmTest, MatchesTheGcmSpecificationVectors) {
  // Each field but aad is hex, possibly empty. A null aad means that no associated data is passed
  // at all.
  struct Case {
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    const char* tag;
  };
  // The cases hold c_str() pointers into this string, so it must outlive them and stay unchanged.
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", nullptr,
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", nullptr, "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15.c_str(), "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b391aafd255",
       nullptr,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {k15.c_str(), "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciphertext);
    std::string key = unhex(c.key), iv = unhex(c.iv), pt = unhex(c.plaintext);
    AssociatedData aad;
    // Declared outside the if because aad only views these bytes; a string local to the branch
    // would be gone before the calls below read it.
    std::string aad_bytes;
    if (c.aad) {
      aad_bytes = unhex(c.aad);
      aad = ByteView(aad_bytes);
    }
    // Joined in hex in the order nonce, ciphertext, tag. The first case has no ciphertext, so it
    // gives 24 + 0 + 32 = 56 digits, which is 28 bytes.
    std::string expected = std::string(c.iv) + c.ciphertext + c.tag;
    std::string sealed = encrypt_aes_gcm(pt, key, aad, ByteView(iv));
    EXPECT_EQ(hex_encode(sealed), expected);
    // The associated data is not part of the sealed bytes, so the opener has to be given it again.
    EXPECT_EQ(str(decrypt_aes_gcm(sealed, key, aad)), pt);
    AESCipher cipher(key);
    EXPECT_EQ(hex_encode(cipher.encrypt(pt, aad, ByteView(iv))), expected);
    EXPECT_EQ(str(cipher.decrypt(sealed, aad)), pt);
  }
}

TEST(AesGcmTest, SealedLayoutAndFreshNonces) {
  std::string empty = encrypt_aes_gcm(std::string(), kKey);
  // 12 bytes of nonce plus 16 of tag. GCM adds no padding, so the overhead is 28 bytes for longer
  // plaintexts too.
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_TRUE(decrypt_aes_gcm(empty, kKey).empty());

  std::string pt = "some memory";
  // No nonce is passed, so each call must choose its own. Reusing one under the same key would
  // make the two results identical, as the fixed-nonce calls further down show.
  std::string a = encrypt_aes_gcm(pt, kKey), b = encrypt_aes_gcm(pt, kKey);
  EXPECT_EQ(a.size(), pt.size() + 28);
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));

  // With key, nonce, plaintext and associated data all fixed, sealing is deterministic. The tests
  // that compare sealed bytes depend on this.
  std::string nonce(12, 'n');
  std::string d1 = encrypt_aes_gcm(pt, kKey, std::string("ad"), ByteView(nonce));
  std::string d2 = encrypt_aes_gcm(pt, kKey, std::string("ad"), ByteView(nonce));
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(d1.substr(0, 12), nonce);
}

TEST(AesGcmTest, EverySingleBitFlipFailsAuthentication) {
  // Three bytes of plaintext give 12 + 3 + 16 = 31 bytes, so the loop makes 248 flips: bits 0-95
  // hit the nonce, 96-119 the ciphertext and 120-247 the tag.
  std::string sealed = encrypt_aes_gcm(std::string("abc"), kKey, std::string("meta"));
  AESCipher cipher(kKey);
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    std::string bad = sealed;
    // Bit 100, for example, is byte 12 with mask 1 << 4, in the first ciphertext byte.
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(message_of([&] { decrypt_aes_gcm(bad, kKey, std::string("meta")); }),
              "Decryption failed: authentication error");
    EXPECT_EQ(message_of([&] { cipher.decrypt(bad, std::string("meta")); }),
              "Decryption failed: authentication error");
  }
}

TEST(AesGcmTest, RefusalsCarryTheirMessagesAndTypes) {
  const std::string key16(16, 'k'), key24(24, 'k');
  const std::string sealed = encrypt_aes_gcm(std::string("x"), kKey);
  // The calls capture local strings by reference, so those strings must live until the loop has
  // run. The type checks are plain function pointers, which works only because the lambdas
  // assigned to them capture nothing.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
    bool (*is_type)(const std::exception&);
  };
  auto is_invalid_key = [](const std::exception& e) { return dynamic_cast<const InvalidKeyError*>(&e) != nullptr; };
  auto is_encryption = [](const std::exception& e) { return dynamic_cast<const EncryptionError*>(&e) != nullptr; };
  auto is_decryption = [](const std::exception& e) { return dynamic_cast<const DecryptionError*>(&e) != nullptr; };
  // 27 bytes is one below the minimum and stops at the length check; 28 is just enough to reach
  // the tag check. That is why the two expect different messages.
  const std::string short27(27, 'x'), random28 = std::string(28, '\x5a');
  // n0 is a nonce that is present but empty. It must be refused with "got 0", not treated like an
  // omitted nonce, which would get a generated one.
  const std::string n0, n11(11, 'n'), n13(13, 'n');
  // The 24-byte key case also passes input that is too short, so its expected message fixes the
  // order: key length first, ciphertext length second.
  const std::vector<Case> cases = {
      {"seal 16-byte key", [&] { encrypt_aes_gcm(std::string("x"), key16); },
       "Key must be 32 bytes (256 bits), got 16 bytes", is_invalid_key},
      {"open 24-byte key before length", [&] { decrypt_aes_gcm(short27, key24); },
       "Key must be 32 bytes (256 bits), got 24 bytes", is_invalid_key},
      {"cipher 16-byte key", [&] { AESCipher c(key16); }, "Key must be 32 bytes (256 bits), got 16 bytes",
       is_invalid_key},
      {"empty nonce", [&] { encrypt_aes_gcm(std::string("x"), kKey, std::nullopt, ByteView(n0)); },
       "Nonce must be 12 bytes, got 0", is_encryption},
      {"11-byte nonce", [&] { encrypt_aes_gcm(std::string("x"), kKey, std::nullopt, ByteView(n11)); },
       "Nonce must be 12 bytes, got 11", is_encryption},
      {"13-byte nonce (cipher)", [&] { AESCipher(kKey).encrypt(std::string("x"), std::nullopt, ByteView(n13)); },
       "Nonce must be 12 bytes, got 13", is_encryption},
      {"27 bytes", [&] { decrypt_aes_gcm(short27, kKey); }, "Ciphertext too short: minimum 28 bytes, got 27",
       is_decryption},
      {"27 bytes (cipher)", [&] { AESCipher(kKey).decrypt(short27); },
       "Ciphertext too short: minimum 28 bytes, got 27", is_decryption},
      {"28 random bytes", [&] { decrypt_aes_gcm(random28, kKey); }, "Decryption failed: authentication error",
       is_decryption},
      {"other key", [&] { decrypt_aes_gcm(sealed, std::string(32, 'o')); }, "Decryption failed: authentication error",
       is_decryption},
      {"too short record", [&] { EncryptedData::from_bytes(short27); }, "Encrypted data too short", is_decryption},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(c.is_type(e));
      // Each specific error must also be catchable through the common base type.
      EXPECT_TRUE(dynamic_cast<const SymmetricCipherError*>(&e) != nullptr);
    }
  }
}

// One opener goes through all the cases in turn, with successes placed after failures, so state
// left behind by a refused record or by earlier associated data would show up as a different
// outcome.
TEST(AesGcmTest, AnOpenerOpensManyInARowAsDecryptDoesAfterEveryKindOfFailure) {
  GcmOpener opener(kKey);
  const std::string first = encrypt_aes_gcm(std::string("first"), kKey, std::string("a"));
  const std::string second = encrypt_aes_gcm(std::string("second record"), kKey);
  std::string flipped = first;
  // The record is 12 + 5 + 16 = 33 bytes, so index 16 is the last ciphertext byte.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string other_key = encrypt_aes_gcm(std::string("x"), std::string(32, 'o'));
  struct Case {
    const char* what;
    std::string sealed;
    AssociatedData aad;
  };
  // The cases keep views of this string, so it has to outlive them.
  const std::string a = "a";
  const std::vector<Case> cases = {
      {"first", first, ByteView(a)},         {"flipped byte", flipped, ByteView(a)},
      {"second", second, std::nullopt},      {"missing data", first, std::nullopt},
      {"other key", other_key, std::nullopt}, {"27 bytes", std::string(27, 'x'), std::nullopt},
      {"first again", first, ByteView(a)},
  };
  // Folds plaintext and error message into one prefixed string, so a single comparison covers
  // success and failure alike, and an opened text cannot be mistaken for an error.
  auto outcome = [](const std::function<SecureBytes()>& open) {
    try {
      return "opened: " + str(open());
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome([&] { return opener.open(c.sealed, c.aad); }),
              outcome([&] { return decrypt_aes_gcm(c.sealed, kKey, c.aad); }));
  }
  // The loop only shows that both routes agree, which they would also do if both failed. This pins
  // an actual success, after the failures above.
  EXPECT_EQ(outcome([&] { return opener.open(second); }), "opened: second record");
  EXPECT_EQ(message_of([] { GcmOpener bad(std::string(16, 'k')); }),
            "Key must be 32 bytes (256 bits), got 16 bytes");
}

TEST(AesGcmTest, UnavailableLibraryIsReportedBeforeABadKey) {
  ScopedAvailability off(symmetric::CRYPTOGRAPHY_AVAILABLE, false);
  // The key is wrong as well, so two errors compete and the test can tell which check comes first.
  const std::string key16(16, 'k');
  for (auto call : std::vector<std::function<void()>>{
           [&] { encrypt_aes_gcm(std::string("x"), key16); },
           [&] { decrypt_aes_gcm(std::string(40, 'x'), key16); },
           [&] { AESCipher c(key16); },
           [&] { double_encrypt(std::string("x"), key16, key16); },
       }) {
    // InvalidKeyError is itself a SymmetricCipherError, so its handler must stand first; in the
    // other order the base handler would take it.
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const InvalidKeyError&) {
      ADD_FAILURE() << "key checked before availability";
    } catch (const SymmetricCipherError& e) {
      // rfind with position 0 can match only at the start, so a result of 0 means the message
      // begins with this prefix. The rest of the text is left open.
      EXPECT_EQ(std::string(e.what()).rfind("cryptography library not installed.", 0), 0u) << e.what();
    }
  }
  // What needs no cipher keeps working.
  EXPECT_EQ(generate_symmetric_key().size(), 32u);
  EXPECT_THROW(validate_key(key16), InvalidKeyError);
  // from_bytes only splits: 28 - 12 = 16 bytes remain, and the tag stays inside the ciphertext
  // field.
  EXPECT_EQ(EncryptedData::from_bytes(std::string(28, 'x')).ciphertext.size(), 16u);
}

TEST(AesGcmTest, AbsentAndEmptyAssociatedDataBindAlike) {
  const std::string empty;
  // Sealed one way and opened the other, in both directions. GCM authenticates the bytes and
  // length of the associated data, so "none" and "empty" give the same tag and callers cannot use
  // them to tell two situations apart.
  std::string with_absent = encrypt_aes_gcm(std::string("pt"), kKey);
  std::string with_empty = encrypt_aes_gcm(std::string("pt"), kKey, ByteView(empty));
  EXPECT_EQ(str(decrypt_aes_gcm(with_absent, kKey, ByteView(empty))), "pt");
  EXPECT_EQ(str(decrypt_aes_gcm(with_empty, kKey)), "pt");

  std::string bound = encrypt_aes_gcm(std::string("pt"), kKey, std::string("ctx"));
  EXPECT_THROW(decrypt_aes_gcm(bound, kKey), DecryptionError);
  EXPECT_THROW(decrypt_aes_gcm(bound, kKey, std::string("ctY")), DecryptionError);
  EXPECT_EQ(str(decrypt_aes_gcm(bound, kKey, std::string("ctx"))), "pt");
}

TEST(AesGcmTest, FailedOpeningNestsTheLibraryCauseOnlyForNonAuthenticationFailures) {
  try {
    // 28 bytes pass the length check, so the refusal comes from the tag.
    decrypt_aes_gcm(std::string(28, 'x'), kKey);
    FAIL();
  } catch (const DecryptionError& e) {
    // A failed tag check carries no cause.
    EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&e), nullptr);
  }
}

TEST(GcmSealerTest, PiecesSealToTheBytesOfTheWholeAndOpen) {
  const std::string nonce(12, 'n');
  std::string plaintext;
  // Numbered lines make each stretch of text distinct, so a piece that is lost, repeated or
  // misplaced changes the result.
  for (int i = 0; plaintext.size() < 100000; ++i) plaintext += "piece " + std::to_string(i) + "\n";
  // Positions at which the text is cut, not piece lengths. {15, 16, 17} gives pieces of 15, 1 and
  // 1 bytes and then the rest, ending just before, on and just after a 16-byte block boundary.
  const std::vector<std::size_t> cuts_of[] = {{}, {1}, {15, 16, 17}, {4096, 50000, 50001, 99999}};
  for (const std::string& text : {std::string(), plaintext}) {
    for (const auto& cuts : cuts_of) {
      for (bool with_aad : {false, true}) {
        SCOPED_TRACE(std::to_string(text.size()) + " bytes, " + std::to_string(cuts.size()) + " cuts" +
                     (with_aad ? ", associated data" : ""));
        const std::string aad = "the header";
        const AssociatedData associated = with_aad ? AssociatedData(ByteView(aad)) : std::nullopt;
        // The sealer writes its output here, so the string is declared first and outlives it.
        std::string sealed;
        GcmSealer sealer(kKey, associated, sealed, ByteView(nonce));
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
          // For the empty text this skips all cuts, leaving one update with no bytes before
          // finish.
          if (cut > text.size()) continue;
          sealer.update(std::string_view(text).substr(at, cut - at));
          at = cut;
        }
        sealer.update(std::string_view(text).substr(at));
        sealer.finish();
        EXPECT_EQ(sealed, encrypt_aes_gcm(text, kKey, associated, ByteView(nonce)));
        EXPECT_EQ(str(decrypt_aes_gcm(sealed, kKey, associated)), text);
        // finish may succeed only once, and it also closes the sealer to further updates.
        EXPECT_THROW(sealer.finish(), StateError);
        EXPECT_THROW(sealer.update(std::string_view("more")), StateError);
      }
    }
  }
  std::string unused;
  EXPECT_THROW(GcmSealer(std::string(31, 'k'), std::nullopt, unused), InvalidKeyError);
  EXPECT_THROW(GcmSealer(kKey, std::nullopt, unused, ByteView(std::string(11, 'n'))), EncryptionError);
  // Refused construction must leave the caller's output string untouched.
  EXPECT_TRUE(unused.empty());
}

// A tag made again for other associated data is the tag a seal with that
// data gives, across lengths that end inside a block, on one, and cross
// the associated data's and the ciphertext's blocks.
TEST(GcmRetagTest, GivesTheTagOfASealWithTheOtherAssociatedData) {
  // Lengths in bytes: the associated data of the first seal, that of the wanted tag, and the
  // plaintext.
  struct Case {
    std::size_t sealed_with;
    std::size_t wanted;
    std::size_t plaintext;
  };
  const std::string nonce(AES_NONCE_SIZE, 'n');
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {0, 13, 1},
                                         {13, 0, 15},
                                         {16, 16, 16},
                                         {17, 17, 17},
                                         {700, 700, 100000},
                                         {31, 65, 4097},
                                         {64, 3, 33}}) {
    SCOPED_TRACE(::testing::Message() << c.sealed_with << " -> " << c.wanted << ", " << c.plaintext << " bytes");
    std::string plaintext(c.plaintext, '\0');
    // Gives 7, 138, 13 and so on modulo 256. As 131 is odd, the pattern repeats only after 256
    // bytes, so neighbouring blocks differ.
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>(i * 131 + 7);
    std::string sealed_with(c.sealed_with, 'a');
    std::string wanted(c.wanted, 'a');
    // Data that differs in its first, middle and last byte where it can.
    for (std::size_t at : {std::size_t{0}, c.wanted / 2, c.wanted == 0 ? 0 : c.wanted - 1}) {
      if (at < wanted.size()) wanted[at] = 'z';
    }
    const std::string first = encrypt_aes_gcm(plaintext, kKey, ByteView(sealed_with), ByteView(nonce));
    const std::string second = encrypt_aes_gcm(plaintext, kKey, ByteView(wanted), ByteView(nonce));
    // In GCM the ciphertext depends on key, nonce and plaintext but not on associated data.
    // Replacing just the tag rests on this, so the test stops here if it does not hold.
    ASSERT_EQ(first.substr(0, first.size() - AES_TAG_SIZE), second.substr(0, second.size() - AES_TAG_SIZE));
    // Neither nonce nor ciphertext is needed: their contributions to the two tags are equal and
    // cancel out. The ciphertext length is needed, because it decides which power of the hash key
    // each block of associated data is multiplied by.
    const std::string tag = retag_aes_gcm(kKey, ByteView(first).subview(first.size() - AES_TAG_SIZE),
                                          ByteView(sealed_with), ByteView(wanted), plaintext.size());
    EXPECT_EQ(tag, second.substr(second.size() - AES_TAG_SIZE));
    const std::string retagged = first.substr(0, first.size() - AES_TAG_SIZE) + tag;
    EXPECT_EQ(str(decrypt_aes_gcm(retagged, kKey, ByteView(wanted))), plaintext);
  }
  // Each refusal is one byte short: a 15-byte tag here, a 31-byte key next.
  EXPECT_THROW(retag_aes_gcm(kKey, ByteView(std::string(15, 't')), ByteView(std::string()), ByteView(std::string()), 0), EncryptionError);
  EXPECT_THROW(retag_aes_gcm(std::string(31, 'k'), ByteView(std::string(16, 't')), ByteView(std::string()), ByteView(std::string()), 0),
               InvalidKeyError);
}

TEST(GcmStreamOpenerTest, OpensInPiecesWhatDecryptOpensAndRefusesWhatItRefuses) {
  std::string plaintext;
  for (int i = 0; plaintext.size() < 100000; ++i) plaintext += "piece " + std::to_string(i) + "\n";
  const std::string aad = "the header";
  const std::string sealed = encrypt_aes_gcm(plaintext, kKey, ByteView(aad));
  // Either with the sealed bytes held, or with the ciphertext handed over
  // a piece at a time as a file read would.
  bool handed_over = false;
  // Reads handed_over by reference at each call, so the loop below switches modes by setting that
  // flag. The input must hold at least a nonce and a tag, or the unsigned length passed to the
  // constructor would wrap.
  auto open_in_pieces = [&](const std::string& bytes, std::size_t step, std::string_view with_aad) {
    const ByteView view(bytes);
    // The two modes use different constructors, so the opener is built in place once the mode is
    // known.
    std::optional<GcmStreamOpener> made;
    if (handed_over) {
      made.emplace(view.subview(0, AES_NONCE_SIZE), view.subview(bytes.size() - AES_TAG_SIZE),
                   bytes.size() - AES_NONCE_SIZE - AES_TAG_SIZE, kKey, ByteView(with_aad));
    } else {
      made.emplace(view, kKey, ByteView(with_aad));
    }
    GcmStreamOpener& opener = *made;
    std::string out(opener.size(), '\0');
    while (opener.left() > 0) {
      const std::size_t length = std::min(step, opener.left());
      // The write position follows from what is left. With 10 bytes and a step of 4, left runs 10,
      // 6, 2 and at runs 0, 4, 8, the last piece being 2 bytes.
      const std::size_t at = out.size() - opener.left();
      if (handed_over) {
        // The view still starts with the nonce, so the read offset is the nonce size ahead of the
        // write offset.
        opener.open_next(view.subview(AES_NONCE_SIZE + at, length), out.data() + at);
      } else {
        opener.open_next(length, out.data() + at);
      }
    }
    // The tag covers the whole ciphertext, so it can be judged only after the last piece. Until
    // finish returns, the bytes in out are unauthenticated; if it throws, they are dropped with
    // the local string.
    opener.finish();
    return out;
  };
  // Single bytes, a step that is no multiple of the 16-byte block, and a step larger than the
  // text, which opens it in one piece.
  for (const auto& [step, handed] : std::vector<std::pair<std::size_t, bool>>{
           {1, false}, {4097, false}, {std::size_t{1} << 20, false}, {1, true}, {4097, true}, {std::size_t{1} << 20, true}}) {
    SCOPED_TRACE(::testing::Message() << step << (handed ? ", handed over" : ", held"));
    handed_over = handed;
    EXPECT_EQ(open_in_pieces(sealed, step, aad), plaintext);
    std::string flipped = sealed;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
    // First altered ciphertext with the right associated data, then intact bytes with the wrong
    // data. Both must give the same message as the one-shot function.
    for (const auto& [bytes, with_aad] : {std::pair<std::string, std::string>{flipped, aad}, {sealed, "another"}}) {
      try {
        open_in_pieces(bytes, step, with_aad);
        ADD_FAILURE() << "opened";
      } catch (const DecryptionError& error) {
        EXPECT_STREQ(error.what(), "Decryption failed: authentication error");
      }
    }
  }
  const std::string empty = encrypt_aes_gcm(std::string(), kKey);
  EXPECT_EQ(open_in_pieces(empty, 1, std::string_view()), "");
  EXPECT_THROW(GcmStreamOpener(ByteView(std::string(27, 'x')), kKey), DecryptionError);
  EXPECT_THROW(GcmStreamOpener(ByteView(sealed), std::string(31, 'k')), InvalidKeyError);
  GcmStreamOpener early(ByteView(sealed), kKey, ByteView(aad));
  // Finishing with ciphertext still unopened is a misuse of the call order, so it is reported as
  // StateError and not as a failed authentication.
  EXPECT_THROW(early.finish(), StateError);
  // Announces only 10 bytes of ciphertext, so the 11-byte piece below exceeds what is left.
  GcmStreamOpener handed(ByteView(sealed).subview(0, AES_NONCE_SIZE),
                         ByteView(sealed).subview(sealed.size() - AES_TAG_SIZE), 10, kKey, ByteView(aad));
  std::string out(16, '\0');
  EXPECT_THROW(handed.open_next(ByteView(sealed).subview(AES_NONCE_SIZE, 11), out.data()), StateError);
  // The overload that takes a length needs an opener that holds the sealed bytes; this one was
  // given only nonce and tag, so it refuses even a length within the announced 10.
  EXPECT_THROW(handed.open_next(10, out.data()), StateError);
  EXPECT_THROW(GcmStreamOpener(ByteView(sealed).subview(0, 11), ByteView(sealed).subview(0, 16), 0, kKey),
               DecryptionError);
}

TEST(DoubleLayerTest, SealsTwiceAndChecksKeysInOrder) {
  const std::string k1(32, '1'), k2(32, '2');
  // k1 seals the inner layer and k2 the outer one, so opening has to start with k2. This explains
  // the opposite order of the key checks below.
  std::string sealed = double_encrypt(std::string("secret"), k1, k2, std::string("ad"));
  // Each layer adds 28 bytes: 6 becomes 34 inside, then 62 outside.
  EXPECT_EQ(sealed.size(), 6u + 56u);
  EXPECT_EQ(str(double_decrypt(sealed, k1, k2, std::string("ad"))), "secret");
  EXPECT_EQ(message_of([&] { double_decrypt(sealed, k2, k1, std::string("ad")); }),
            "Decryption failed: authentication error");
  EXPECT_EQ(message_of([&] { double_decrypt(sealed, k1, k2, std::string("other")); }),
            "Decryption failed: authentication error");
  // key1 is checked first when sealing, key2 first when opening.
  EXPECT_EQ(message_of([&] { double_encrypt(std::string("x"), std::string(16, 'a'), std::string(24, 'b')); }),
            "Key must be 32 bytes (256 bits), got 16 bytes");
  EXPECT_EQ(message_of([&] { double_decrypt(sealed, std::string(16, 'a'), std::string(24, 'b')); }),
            "Key must be 32 bytes (256 bits), got 24 bytes");
  // A single layer with a short plaintext opens outside, then is too short inside.
  std::string single = encrypt_aes_gcm(std::string(10, 'p'), k2);
  EXPECT_EQ(message_of([&] { double_decrypt(single, k1, k2); }), "Ciphertext too short: minimum 28 bytes, got 10");
}

TEST(EncryptedDataTest, SplitsAndJoinsTheLayout) {
  std::string sealed = encrypt_aes_gcm(std::string(), kKey);
  EncryptedData d = EncryptedData::from_bytes(sealed);
  EXPECT_EQ(d.nonce.size(), 12u);
  EXPECT_EQ(d.ciphertext.size(), 16u);
  EXPECT_EQ(d.to_bytes(), sealed);
  // Built by hand with the cut at byte 12, to check the contents of both fields and not just their
  // sizes.
  EXPECT_EQ(d, (EncryptedData{sealed.substr(0, 12), sealed.substr(12)}));
}

TEST(AesCipherTest, MetadataIsSortedCanonicalJsonBoundAsAssociatedData) {
  AESCipher cipher(kKey);
  // Same members as m2, inserted in the opposite order; the serialized text must not depend on
  // that order.
  Json m1 = Json::object();
  m1["b"] = 1;
  m1["a"] = 2;
  Json m2 = Json::object();
  m2["a"] = 2;
  m2["b"] = 1;
  auto [sealed, meta] = cipher.encrypt_with_metadata(std::string("pt"), m1);
  EXPECT_EQ(meta, R"({"a": 2, "b": 1})");
  EXPECT_EQ(cipher.encrypt_with_metadata(std::string("pt"), m2).second, meta);
  Json uni = Json::object();
  uni["k"] = "\xc3\xa9\xf0\x9f\x98\x80";  // é and an emoji
  EXPECT_EQ(cipher.encrypt_with_metadata(std::string("pt"), uni).second, R"({"k": "\u00e9\ud83d\ude00"})");

  EXPECT_EQ(str(cipher.decrypt_with_metadata(sealed, meta)), "pt");
  // The first two are the same JSON value with other member order or spacing, and still fail. The
  // exact bytes are bound, so metadata has to be kept as returned and not parsed and written out
  // again. The third changes a value.
  for (std::string other : {std::string(R"({"b": 1, "a": 2})"), std::string(R"({"a":2,"b":1})"),
                            std::string(R"({"a": 2, "b": 2})")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(message_of([&] { cipher.decrypt_with_metadata(sealed, other); }),
              "Decryption failed: authentication error");
  }
}

TEST(AesCipherTest, WipeReplacesTheKey) {
  AESCipher cipher(kKey);
  std::string before = cipher.encrypt(std::string("pt"));
  EXPECT_EQ(str(cipher.decrypt(before)), "pt");
  // Capturing starts before the first wipe, so the check at the end covers both wipes and the
  // calls after them.
  LogCapture logs;
  cipher.secure_wipe();
  // A second wipe must be harmless.
  cipher.secure_wipe();
  EXPECT_EQ(message_of([&] { cipher.decrypt(before); }), "Decryption failed: authentication error");
  // The wiped object holds the zero key.
  std::string after = cipher.encrypt(std::string("pt"));
  EXPECT_EQ(str(decrypt_aes_gcm(after, std::string(32, '\0'))), "pt");
  EXPECT_TRUE(logs.messages("vorna.security.crypto.symmetric").empty());
}

TEST(AesCipherTest, ConcurrentCallsOnOneObjectAgree) {
  AESCipher cipher(kKey);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string pt = "thread " + std::to_string(t) + " item " + std::to_string(i);
        // Mismatches are counted atomically and asserted once after the joins. An exception
        // escaping here would end the whole process instead of being counted.
        if (cipher.decrypt(cipher.encrypt(pt)).copy_to_string() != pt) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorna::crypto
