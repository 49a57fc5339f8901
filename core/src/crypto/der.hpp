// A minimal DER writer and reader: single-byte tags and definite lengths, enough for the
// client certificate we sign and for finding a certificate's public key.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "crypto/encoding.hpp"

namespace tovra {

// One TLV. Contents of up to 16 MiB - 1 bytes.
Bytes der_encode_tlv(uint8_t tag, ByteView content);
// The parts concatenated inside one SEQUENCE (tag 0x30).
Bytes der_sequence(std::initializer_list<ByteView> parts);

struct DerTlv {
  ByteView value;  // the content
  uint8_t tag = 0;
  ByteView rest;  // the bytes after this TLV
};
// Reads the TLV at the front of the input; value and rest are views into it.
Result<DerTlv> der_read_tlv(ByteView input);

// UTCTime text YYMMDDHHMMSSZ of a Unix time; YY is the year modulo 100, also before 1970.
std::string format_utc_time(int64_t unix_secs);
// GeneralizedTime text YYYYMMDDHHMMSSZ of a Unix time (years 0 to 9999).
std::string format_generalized_time(int64_t unix_secs);
// A certificate's validity time as RFC 5280 writes it: a UTCTime TLV for the years 1950 to 2049, a
// GeneralizedTime TLV for any other year.
Bytes der_x509_time(int64_t unix_secs);

// The whole SubjectPublicKeyInfo TLV of an X.509 certificate, as a view into the input.
Result<ByteView> extract_x509_spki(ByteView cert_der);

}  // namespace tovra
