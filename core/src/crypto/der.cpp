/*
 * Writes the DER pieces a certificate needs and reads enough of one to cut out its public key.
 * Writing goes from the inside out, each finished element becoming content of the next, down to
 * der_encode_tlv. Reading walks elements with der_read_tlv, whose results are views into the
 * input, so the input must outlive them.
 */
#include "crypto/der.hpp"

namespace tovra {

Bytes der_encode_tlv(uint8_t tag, ByteView content) {
  const size_t n = content.size();
  Bytes out;
  // Room for the tag and at most four length bytes.
  out.reserve(n + 5);
  out.push_back(tag);
  // DER demands the shortest length form: 100 is 64, 200 is 81 C8, 300 is 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n <= 0xffff) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes der_sequence(std::initializer_list<ByteView> parts) {
  Bytes content;
  for (ByteView p : parts) content.insert(content.end(), p.begin(), p.end());
  return der_encode_tlv(0x30, content);
}

Result<DerTlv> der_read_tlv(ByteView input) {
  if (input.size() < 2) return fail("truncated DER TLV");
  const uint8_t tag = input[0];
  size_t length = input[1];
  size_t header = 2;
  if (length >= 0x80) {
    const size_t count = length & 0x7f;
    // A count of 0 would be the indefinite form, which DER forbids. For 82 01 2C the count is 2,
    // the length 300 and the header 4 bytes.
    if (count < 1 || count > 4 || input.size() < 2 + count) return fail("invalid DER length encoding");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | input[2 + i];
    header = 2 + count;
  }
  // `header` is already known to fit, so the subtraction cannot wrap, whereas header + length
  // might where size_t has 32 bits.
  if (length > input.size() - header) return fail("truncated DER value");
  return DerTlv{.value = input.subspan(header, length), .tag = tag, .rest = input.subspan(header + length)};
}

namespace {

struct CivilTime {
  int64_t year, month, day, secs;  // secs: seconds into the day
};

CivilTime civil_time(int64_t unix_secs) {
  // Floor division, so times before 1970 land on the right day.
  int64_t days = unix_secs / 86400;
  int64_t secs = unix_secs % 86400;
  // C++ division truncates towards zero: -300 first gives day 0 and -300 s, corrected here to day
  // -1 and 86100 s.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from a day count (proleptic Gregorian; eras of 400 years).
  const int64_t z = days + 719468;
  // z counts days from 1 March of year 0, which puts the leap day at the end of a year. For 1
  // January 1970 z is 719468, giving era 4, doe 135080, yoe 369 and doy 306.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Months count from March, so mp 10 is January; it and February belong to the next calendar
  // year, here 369 + 1600 + 1 = 1970.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, secs};
}

}  // namespace

std::string format_utc_time(int64_t unix_secs) {
  const CivilTime t = civil_time(unix_secs);
  // The second modulo keeps the two digits non-negative for negative years.
  const int64_t yy = ((t.year % 100) + 100) % 100;
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", yy, t.month, t.day, t.secs / 3600, t.secs / 60 % 60,
                     t.secs % 60);
}

std::string format_generalized_time(int64_t unix_secs) {
  const CivilTime t = civil_time(unix_secs);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", t.year, t.month, t.day, t.secs / 3600, t.secs / 60 % 60,
                     t.secs % 60);
}

Bytes der_x509_time(int64_t unix_secs) {
  const int64_t year = civil_time(unix_secs).year;
  // Two-digit years are read as 1950 to 2049 in X.509, so dates outside that span need the
  // four-digit form.
  if (year >= 1950 && year <= 2049) return der_encode_tlv(0x17, as_bytes(format_utc_time(unix_secs)));
  return der_encode_tlv(0x18, as_bytes(format_generalized_time(unix_secs)));
}

Result<ByteView> extract_x509_spki(ByteView cert_der) {
  DerTlv cert = TOVRA_TRY(der_read_tlv(cert_der));
  if (cert.tag != 0x30) return fail("X.509 cert is not a SEQUENCE");
  DerTlv tbs = TOVRA_TRY(der_read_tlv(cert.value));
  if (tbs.tag != 0x30) return fail("TBSCertificate is not a SEQUENCE");
  ByteView fields = tbs.value;
  // The version field is optional, so it is skipped only when its tag is there.
  if (!fields.empty() && fields[0] == 0xA0) fields = TOVRA_TRY(der_read_tlv(fields)).rest;  // version
  // Skips serial, signature algorithm, issuer, validity and subject; running out of fields is an
  // error from der_read_tlv.
  for (int i = 0; i < 5; ++i) fields = TOVRA_TRY(der_read_tlv(fields)).rest;                // serial .. subject
  DerTlv spki = TOVRA_TRY(der_read_tlv(fields));
  if (spki.tag != 0x30) return fail("SubjectPublicKeyInfo is not a SEQUENCE");
  // Returns the whole element with its tag and length, not just spki.value, as a view into
  // cert_der.
  return fields.first(fields.size() - spki.rest.size());
}

}  // namespace tovra
