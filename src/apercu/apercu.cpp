#include "apercu/apercu.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <vector>

#include "archive/zipio.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "externe/externe.hpp"
#include "fs/codec.hpp"
#include "fs/path.hpp"

namespace velmor::apercu {

namespace {

// Lowercases ASCII letters only, whatever the locale; bytes above 127 pass through untouched, so
// UTF-8 text keeps its multibyte sequences.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The canonical path, with symlinks, "." and ".." resolved; an empty string when the path does not
// exist or cannot be resolved, which serve treats as failure.
std::string real(const std::string& p) {
  std::unique_ptr<char, decltype(&free)> r(::realpath(p.c_str(), nullptr), &free);
  return r ? std::string(r.get()) : std::string();
}

// Reads to end of file, retrying reads cut short by signals; `out` is cleared only once the open
// succeeds, and after a read error it may hold a partial file.
bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

// A path inside the book, resolved lexically; nothing when it climbs out of
// the book or is empty.
std::optional<std::string> inside(const std::string& rel) {
  // An empty folded path counts as no path, so the book's own root never stands for one of its
  // files.
  auto out = fs::fold_dots(rel);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

// Drops any namespace prefix, so "opf:item" and "item" both match "item".
std::string local_name(const char* n) {
  const char* c = std::strrchr(n, ':');
  return c ? c + 1 : n;
}

// The first matching element in document order anywhere below `root`, or a null node.
pugi::xml_node first_named(const pugi::xml_node& root, const std::string& name) {
  return root.find_node(
      [&](pugi::xml_node n) { return n.type() == pugi::node_element && local_name(n.name()) == name; });
}

// The book's XML: well formed, no document type declaration.
pugi::xml_document parse_strict(const std::string& text) {
  pugi::xml_document doc;
  // parse_doctype keeps a declaration as a node so that the loop below can see it and refuse it;
  // without the flag it would be skipped silently.
  auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
  if (!r)
    throw Error(std::string("Epub illisible : ") + r.description() + " (offset " + std::to_string(r.offset) + ")");
  for (auto n : doc.children())
    if (n.type() == pugi::node_doctype) throw Error("Epub illisible : document type declaration not allowed");
  return doc;
}

// A path that climbs out, an unreadable file and text that is not UTF-8 are all reported the same
// way, as a missing part named by `rel`.
std::string read_part(const std::string& livre, const std::string& rel) {
  std::string text;
  auto in = inside(rel);
  if (!in || !read_whole(livre + "/" + *in, text) || !fs::is_utf8(text))
    throw Error("Epub incomplet : " + rel + " manquant.");
  return text;
}

void unpack_book(const std::string& book, const std::string& livre) {
  // Opening the file first turns a missing or unreadable book into the system's own error message
  // rather than a generic Zip error.
  int fd = ::open(book.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(fs::err(errno));
  ::close(fd);
  unzFile z = archive::zip_open(book);
  if (!z) throw Error("Epub illisible : invalid Zip archive");
  // Closes the archive on every exit, including each throw below.
  std::unique_ptr<void, int (*)(unzFile)> guard(z, &unzClose);
  auto mkdirs = [](const std::string& d) {
    if (g_mkdir_with_parents(d.c_str(), 0777) != 0) throw Error(fs::err(errno));
  };
  mkdirs(livre);
  // One 256 KiB buffer serves every entry in turn.
  std::vector<char> buf(262144);
  int r;
  for (r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
    unz_file_info64 info;
    // A Zip name length is a 16-bit field, so 65536 bytes holds any name; the string is then cut
    // to the real length.
    std::string name(65536, '\0');
    r = unzGetCurrentFileInfo64(z, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
    if (r != UNZ_OK) throw Error("zip error " + std::to_string(r));
    name.resize(info.size_filename);
    // Absolute names are skipped, and so are names with a NUL, which would cut the C path short.
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) continue;
    // The trailing slash of a folder entry is tested on the raw name, before folding.
    bool dir = name.back() == '/';
    // Resolved by name: nothing of the book may land outside it.
    auto rel = inside(name);
    if (!rel) continue;
    if (dir) {
      mkdirs(livre + "/" + *rel);
      continue;
    }
    size_t slash = rel->rfind('/');
    // Parent folders are made even when the archive has no entry of their own.
    if (slash != std::string::npos) mkdirs(livre + "/" + rel->substr(0, slash));
    if ((r = unzOpenCurrentFile(z)) != UNZ_OK) throw Error("zip error " + std::to_string(r));
    // O_NOFOLLOW refuses to write through a symlink at the last component; O_TRUNC makes a
    // repeated name keep the last entry's bytes.
    int out = ::open((livre + "/" + *rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
      int e = errno;
      unzCloseCurrentFile(z);
      throw Error(fs::err(e));
    }
    int n;
    // Inner loop writes until the whole chunk is out, since write may take fewer bytes than asked.
    while ((n = unzReadCurrentFile(z, buf.data(), unsigned(buf.size()))) > 0) {
      const char* p = buf.data();
      size_t left = size_t(n);
      while (left) {
        ssize_t w = ::write(out, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          int e = errno;
          ::close(out);
          unzCloseCurrentFile(z);
          throw Error(fs::err(e));
        }
        p += w;
        left -= size_t(w);
      }
    }
    // Entry and file are both closed before either error is thrown, so neither leaks.
    int closed = unzCloseCurrentFile(z);
    ::close(out);
    if (n < 0) throw Error("zip error " + std::to_string(n));
    if (closed != UNZ_OK) throw Error("zip error " + std::to_string(closed));
  }
  // An empty archive also ends here without error; it fails later, when container.xml is read.
  if (r != UNZ_END_OF_LIST_OF_FILE) throw Error("zip error " + std::to_string(r));
}

// {title} and {list} are filled by epub_reader; the script loads each nav link into the iframe,
// and the buttons and arrow keys step through them, starting at the first chapter.
const char* kTemplate = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{title}</title>
<style>
html,body{height:100%;margin:0}
body{display:flex;flex-direction:row;font:13px system-ui,sans-serif;color:#222;background:#f4f4f2}
nav{width:240px;flex:none;overflow:auto;border-right:1px solid #ddd;padding:10px 0}
nav h1{font-size:13px;color:#555;margin:0 14px 8px}
nav ol{list-style:none;margin:0;padding:0}
nav a{display:block;padding:4px 14px;color:inherit;text-decoration:none;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
nav a:hover{background:#e8e8e4}
nav a.on{background:#d8e4f4;font-weight:600}
main{flex:1;display:flex;flex-direction:column;min-width:0}
iframe{flex:1;border:0;background:#fff}
footer{display:flex;align-items:center;gap:8px;padding:6px 10px;border-top:1px solid #ddd}
footer button{font-size:16px;width:32px;border:1px solid #ccc;border-radius:4px;background:#fff;cursor:pointer}
#n{flex:1;text-align:center;color:#666}
</style></head>
<body><nav><h1>{title}</h1><ol>{list}</ol></nav>
<main><iframe name="ch"></iframe><footer><button id="p">‹</button><span id="n"></span><button id="s">›</button></footer></main>
<script>
const links=[...document.querySelectorAll("nav a")];let cur=0;
const frame=document.querySelector("iframe");
function show(i){if(i<0||i>=links.length)return;cur=i;frame.src=links[i].getAttribute("href");
links.forEach((a,k)=>a.classList.toggle("on",k===i));links[i].scrollIntoView({block:"nearest"});
document.getElementById("n").textContent=(i+1)+" / "+links.length;}
links.forEach((a,k)=>a.addEventListener("click",e=>{e.preventDefault();show(k);}));
document.getElementById("p").onclick=()=>show(cur-1);
document.getElementById("s").onclick=()=>show(cur+1);
document.addEventListener("keydown",e=>{if(e.key==="ArrowLeft")show(cur-1);else if(e.key==="ArrowRight")show(cur+1);});
show(0);
</script></body></html>
)HTML";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t i = 0;
  while ((i = s.find(from, i)) != std::string::npos) {
    s.replace(i, from.size(), to);
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // rescanned.
    i += to.size();
  }
  return s;
}

// Nanoseconds since the epoch in hex, a name for each preview folder; a clock at or before the
// epoch gives "0".
std::string stamp() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ns <= 0) return "0";
  char b[32];
  snprintf(b, sizeof b, "%llx", (unsigned long long)ns);
  return b;
}

}  // namespace

// Made on demand at each call, so a cleared cache comes back.
std::string cache() {
  std::string dir = cache_dir() + "/apercus";
  if (g_mkdir_with_parents(dir.c_str(), 0777) != 0) throw Error(fs::err(errno));
  return dir;
}

void clean() {
  std::error_code ec;
  // Errors are ignored: cleaning is best effort.
  std::filesystem::remove_all(cache_dir() + "/apercus", ec);
}

Response serve(const std::string& request_path) {
  // Every refusal gets the same empty 404, whatever the reason.
  Response nf{404, "text/plain", ""};
  // Paths under /icone/ are never served from the preview cache.
  if (request_path.size() >= 7 && request_path.compare(0, 7, "/icone/") == 0) return nf;
  std::string root;
  try {
    // The root is canonical too, so the prefix test below compares like with like.
    root = real(cache());
  } catch (const Error&) {
    return {500, "text/plain", ""};
  }
  if (root.empty()) return {500, "text/plain", ""};
  size_t i = 0;
  while (i < request_path.size() && request_path[i] == '/') ++i;
  // Decoded, then resolved through symlinks and "..", so the test below sees where the file really
  // lies.
  std::string file = real(root + "/" + decode(request_path.substr(i)));
  // The path must start with root plus a slash and be longer: with root /c/apercus, neither
  // /c/apercus itself nor /c/apercus-x passes.
  if (file.size() <= root.size() + 1 || file.compare(0, root.size() + 1, root + "/") != 0) return nf;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nf;
  // Extension after the last dot of the last segment: "a.tar.gz" gives "gz", "README" gives "".
  std::string name = file.substr(file.rfind('/') + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // An extension that is not UTF-8 is cleared, and so is served as application/octet-stream.
  if (!fs::is_utf8(ext)) ext.clear();
  Response ok{200, mime_for(ext), ""};
  if (!read_whole(file, ok.body)) return nf;
  return ok;
}

std::string decode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A percent sign is decoded only when two hex digits follow it: "a%20b" becomes "a b", and a
    // trailing "%4" stays as written.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return fs::valid_utf8(out);
}

std::string encode(const std::string& path) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  // Unreserved characters and '/' pass through; each other byte, every byte of a multibyte
  // character included, becomes %XX in upper case, a space giving %20.
  for (unsigned char c : path) {
    if (c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

// Single quotes are left as they are, so the result goes only into text and double-quoted
// attributes, as the reader page does.
std::string html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string mime_for(const std::string& extension) {
  static const std::map<std::string, const char*> table = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"xhtml", "application/xhtml+xml"},
      {"xht", "application/xhtml+xml"},
      {"xml", "application/xml"},
      {"opf", "application/xml"},
      {"ncx", "application/xml"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"pdf", "application/pdf"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  // Lowercased first, so "PNG" and "png" give the same type.
  auto it = table.find(ascii_lower(extension));
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> heading(const std::string& chapter) {
  pugi::xml_document doc;
  // A plain parse without the strict doctype check: a chapter that does not parse only loses its
  // heading.
  if (!doc.load_buffer(chapter.data(), chapter.size(), pugi::parse_default)) return std::nullopt;
  // Tags in order of preference: the first h1 anywhere, else the first h2, then h3, then title; a
  // tag whose text is all blank falls through to the next one.
  for (const char* tag : {"h1", "h2", "h3", "title"}) {
    pugi::xml_node n = first_named(doc, tag);
    if (!n) continue;
    std::string text;
    // An iterative depth-first walk gathers text and CDATA from every level below `n`, nested
    // spans and links included.
    for (pugi::xml_node d = n.first_child(); d;) {
      if (d.type() == pugi::node_pcdata || d.type() == pugi::node_cdata) text += d.value();
      // Depth-first walk below n.
      if (d.first_child()) {
        d = d.first_child();
        continue;
      }
      while (d && d != n && !d.next_sibling()) d = d.parent();
      if (!d || d == n) break;
      d = d.next_sibling();
    }
    std::string words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words += (words.empty() ? "" : " ") + w;
    if (!words.empty()) return words;
  }
  return std::nullopt;
}

std::string epub_reader(const std::string& book, const std::string& folder) {
  // The book is unpacked under folder/livre, and the page written beside it links to chapters as
  // relative "livre/..." paths.
  const std::string livre = folder + "/livre";
  unpack_book(book, livre);
  pugi::xml_document container = parse_strict(read_part(livre, "META-INF/container.xml"));
  // Only the first rootfile is used.
  pugi::xml_node rootfile = first_named(container, "rootfile");
  pugi::xml_attribute full = rootfile ? rootfile.attribute("full-path") : pugi::xml_attribute();
  if (!full) throw Error("Epub illisible : pas de fichier OPF.");
  std::string full_path = full.value();
  size_t slash = full_path.rfind('/');
  // The OPF's folder with its trailing slash, "OEBPS/content.opf" giving "OEBPS/"; manifest hrefs
  // are joined to it.
  std::string base = slash == std::string::npos ? "" : full_path.substr(0, slash + 1);
  pugi::xml_document opf = parse_strict(read_part(livre, full_path));

  std::string title;
  if (pugi::xml_node t = first_named(opf, "title")) {
    title = t.child_value();
    size_t b = title.find_first_not_of(" \t\r\n\f\v"), e = title.find_last_not_of(" \t\r\n\f\v");
    title = b == std::string::npos ? "" : title.substr(b, e - b + 1);
  }
  std::map<std::string, std::string> manifest;
  // local-name() matches items whatever their namespace prefix; when an id repeats, the later href
  // wins.
  for (pugi::xpath_node x : opf.select_nodes("//*[local-name()='item'][@id][@href]"))
    manifest[x.node().attribute("id").value()] = x.node().attribute("href").value();

  std::string list;
  size_t chapters = 0;
  // Spine order is chapter order; non-linear items, refs without idref and ids absent from the
  // manifest are skipped.
  for (pugi::xpath_node x : opf.select_nodes("//*[local-name()='itemref']")) {
    pugi::xml_node ref = x.node();
    if (std::string(ref.attribute("linear").value()) == "no") continue;
    pugi::xml_attribute idref = ref.attribute("idref");
    if (!idref) continue;
    auto it = manifest.find(idref.value());
    if (it == manifest.end()) continue;
    // A chapter that climbs out of the book is not one of its chapters.
    auto rel = inside(base + decode(it->second));
    if (!rel) continue;
    // A chapter that cannot be read or has no heading is still listed, named by its file name.
    std::string text, name;
    if (read_whole(livre + "/" + *rel, text) && fs::is_utf8(text))
      if (auto h = heading(text)) name = *h;
    if (name.empty()) {
      size_t s = rel->rfind('/');
      name = s == std::string::npos ? *rel : rel->substr(s + 1);
    }
    list += "<li><a href=\"" + html("livre/" + encode(*rel)) + "\">" + html(name) + "</a></li>";
    ++chapters;
  }
  if (chapters == 0) throw Error("Epub sans chapitre lisible.");
  // The list is not escaped as a whole, because each name and link in it was escaped when it was
  // built.
  std::string page = replace_all(replace_all(kTemplate, "{title}", html(title)), "{list}", list);
  std::string out = folder + "/Lecture.html";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error(fs::err(errno));
  // A single write, where a short write counts as failure; errno is saved before close can change
  // it.
  bool ok = ::write(fd, page.data(), page.size()) == ssize_t(page.size());
  int e = errno;
  ::close(fd);
  if (!ok) throw Error(fs::err(e));
  return "Lecture.html";
}

std::string quicklook(const place::Places& p, const std::string& protocol, std::optional<uint32_t> conn,
                      const std::string& label, const std::string& path) {
  // The extension test ignores case, so "Book.EPUB" is accepted; any other file is refused with
  // kRefus.
  std::string lower = ascii_lower(path);
  if (lower.size() < 5 || lower.compare(lower.size() - 5, 5, ".epub") != 0) throw Error(kRefus);
  auto t = place::target(protocol, conn);
  std::string local = externe::local_copy(p, t, label, path);
  // Each preview gets its own stamp folder, and the returned URL's path, stamp/Lecture.html, is
  // what serve maps back under the cache root.
  std::string s = stamp();
  std::string folder = cache() + "/" + s;
  if (g_mkdir_with_parents(folder.c_str(), 0777) != 0) throw Error(fs::err(errno));
  std::string page = epub_reader(local, folder);
  return "qlpreview://localhost/" + s + "/" + encode(page);
}

// The shared pointers are captured by value, so the handler keeps both connection sets alive, and
// the Places are built afresh for each call.
void register_commands(Dispatcher& d, std::shared_ptr<sftp::Sftps> sftps, std::shared_ptr<ftp::Ftps> ftps) {
  using Str = std::string;
  d.add<Str, std::optional<uint32_t>, Str, Str>(
      "quicklook", Runs::Runtime, {"protocol", "conn", "label", "path"},
      [sftps, ftps](Call& c, Str protocol, std::optional<uint32_t> conn, Str label, Str path) {
        return quicklook({c.app, *sftps, *ftps}, protocol, conn, label, path);
      });
}

}  // namespace velmor::apercu
