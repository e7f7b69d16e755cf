/*
 * Keeps the panel files in a "panneaux" folder under the configuration directory, which is created
 * whenever it is needed. The folder's .json files can be listed with their text, any file can be
 * read whole or as its last lines, and a new file can be created under a name derived from a
 * display name. Paths from the interface are joined onto a folder after "~" is expanded. Text and
 * paths handed back pass through lossy, so bad UTF-8 turns into U+FFFD instead of failing.
 */
#include "panneaux/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "fs/codec.hpp"

namespace velmor::panneaux {

// Valid input is returned as is. Otherwise each broken sequence becomes one U+FFFD and decoding
// resumes at the byte that broke it. For example, "\xE2\x82A" has len 3, the 'A' breaks it at k=2,
// and the result is U+FFFD followed by "A".
std::string lossy(const std::string& bytes) {
  if (fs::is_utf8(bytes)) return bytes;
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  std::string out;
  out.reserve(n + 16);
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (no overlongs, no surrogates).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      // Capping F4 at 8F keeps code points at or below U+10FFFF, just as F5 and above get no
      // length.
      if (c == 0xF4) hi = 0x8F;
    }
    // Lone continuation bytes (80–BF), C0, C1 and F5–FF each get their own replacement.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix is replaced by one U+FFFD when the sequence breaks.
    size_t k = 1;
    // The loop also stops at the end of the input, so a sequence cut short there gives a single
    // replacement.
    for (; k < len && i + k < n; ++k) {
      unsigned char b = s[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    if (k == len) out.append(bytes, i, len);
    else out += kReplacement;
    i += k;
  }
  return out;
}

// An absolute b wins over a, and a trailing slash on a is not doubled: joindre("/x/", "y") gives
// "/x/y".
std::string joindre(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Only "~" alone and "~/…" are expanded; "~name" is left untouched.
std::string etendre(const std::string& text) {
  if (text == "~") return home_folder();
  if (text.rfind("~/", 0) == 0) return joindre(home_folder(), text.substr(2));
  return text;
}

// A file starting with "~" or "/" ignores the folder, so ("~/d", "a.json") gives the home folder
// followed by "/d/a.json".
std::string chemin_fichier(const std::string& dossier, const std::string& fichier) {
  if ((!fichier.empty() && fichier[0] == '~') || (!fichier.empty() && fichier[0] == '/')) return etendre(fichier);
  return joindre(etendre(dossier), fichier);
}

namespace {

// mkdir -p; an existing folder is fine.
void creer_dossiers(const std::string& path) {
  // Parents are made first by recursion. EEXIST is tolerated so that a folder created between the
  // stat and the mkdir does not throw.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) creer_dossiers(path.substr(0, slash));
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw Error(fs::err(errno));
}

// The whole file, or nothing (errno set) when it cannot be read.
std::optional<std::string> lire_tout(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      // errno is restored after close because lire tells a missing file (ENOENT) apart from other
      // failures.
      errno = e;
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

bool extension_json(const std::string& name) {
  size_t dot = name.rfind('.');
  // A dot at position 0 is refused, so a bare ".json" is skipped. The match is case-sensitive, so
  // "a.JSON" is skipped too.
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

}  // namespace

std::string dossier() {
  std::string d = config_dir() + "/panneaux";
  creer_dossiers(d);
  return d;
}

// readdir's order is unspecified, hence the sort by path. Entries that cannot be read or are not
// UTF-8 are left out silently.
std::vector<Fichier> liste() {
  std::string d = dossier();
  DIR* dir = ::opendir(d.c_str());
  if (!dir) throw Error(fs::err(errno));
  std::vector<Fichier> out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!extension_json(name)) continue;
    std::string path = joindre(d, name);
    auto bytes = lire_tout(path);
    if (!bytes || !fs::is_utf8(*bytes)) continue;
    out.push_back({lossy(path), std::move(*bytes)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Fichier& a, const Fichier& b) { return a.chemin < b.chemin; });
  return out;
}

// Trailing newlines are dropped, a CR before each inner LF is removed, and the lines are rejoined
// with "\n". For example, "a\r\nb\nc\n\n" with n=2 gives "b\nc". With n=0 or empty text the result
// is "".
std::string dernieres_lignes(const std::string& text, uint64_t n) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos || nl >= end) {
      lines.push_back(text.substr(start, end - start));
      break;
    }
    size_t stop = nl;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = nl + 1;
  }
  size_t keep = static_cast<size_t>(std::min<uint64_t>(n, lines.size()));
  std::string out;
  for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
    if (i != lines.size() - keep) out += '\n';
    out += lines[i];
  }
  return out;
}

// A missing file reads as empty text; any other failure throws with the path in the message.
std::string lire(const std::string& dossier, const std::string& fichier, std::optional<uint64_t> lignes) {
  std::string path = chemin_fichier(dossier, fichier);
  auto bytes = lire_tout(path);
  if (!bytes) {
    if (errno == ENOENT) return "";
    throw Error(lossy(path) + " : " + fs::err(errno));
  }
  std::string text = lossy(*bytes);
  if (!lignes) return text;
  return dernieres_lignes(text, *lignes);
}

// Letters and digits are kept and every other character becomes '-'. Outer dashes are trimmed and
// the rest is lowercased, though inner runs stay: "Mon  Panneau!" gives "mon--panneau". A name
// with nothing kept gives "panneau".
std::string slug(const std::string& nom) {
  std::string s;
  const std::string clean = lossy(nom);
  for (const char* p = clean.c_str(); p < clean.c_str() + clean.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    bool keep = false;
    switch (g_unichar_type(c)) {
      case G_UNICODE_UPPERCASE_LETTER:
      case G_UNICODE_LOWERCASE_LETTER:
      case G_UNICODE_TITLECASE_LETTER:
      case G_UNICODE_MODIFIER_LETTER:
      case G_UNICODE_OTHER_LETTER:
      case G_UNICODE_DECIMAL_NUMBER:
      case G_UNICODE_LETTER_NUMBER:
      case G_UNICODE_OTHER_NUMBER: keep = true; break;
      default: break;
    }
    if (keep) s.append(p, static_cast<size_t>(g_utf8_next_char(p) - p));
    else s += '-';
  }
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return "panneau";
  size_t b = s.find_last_not_of('-');
  s = s.substr(a, b - a + 1);
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(low);
  g_free(low);
  return out;
}

// Tries base.json, then base-2.json, base-3.json and so on until one is free. A write or close
// failure removes the partial file before throwing, and the path actually created is returned.
std::string creer(const std::string& nom, const std::string& texte) {
  std::string base = slug(nom);
  std::string d = dossier();
  for (unsigned i = 1;; ++i) {
    std::string path = joindre(d, i == 1 ? base + ".json" : base + "-" + std::to_string(i) + ".json");
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) continue;
    // Exclusive creation: a file that appears meanwhile is passed over, never replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw Error(fs::err(errno));
    }
    size_t off = 0;
    while (off < texte.size()) {
      ssize_t w = ::write(fd, texte.data() + off, texte.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw Error(fs::err(e));
      }
      off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      throw Error(fs::err(e));
    }
    return lossy(path);
  }
}

}  // namespace velmor::panneaux
