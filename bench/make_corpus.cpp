// Writes a deterministic corpus of game-data-like text, dense with DOS
// paths, for the benchmarks.
//
// usage: make_corpus many|small|big|oneline DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct lcg {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const char* const keys[] = {"bitmap", "sprite",  "music", "sound", "tiles",
                            "font",   "palette", "map",   "script"};
const char* const dirs[] = {"Gfx",     "Sfx",        "Music", "Data",
                            "Levels",  "SPRITES",    "Fonts", "Maps",
                            "Scripts", "BACKGROUNDS"};
const char* const names[] = {"Title", "HERO",    "Bat",   "CastleGate",
                             "Jump",  "THEME1",  "Stone", "Boss_Final",
                             "Intro", "GameOver"};
const char* const exts[] = {"PCX", "BMP", "WAV", "MID", "Dat", "txt"};

template <std::size_t N>
const char* pick(lcg& rng, const char* const (&list)[N]) {
  return list[rng.below(N)];
}

// One path such as "C:\Games\Gfx\Title.PCX" or "Sfx\Jump2.WAV".
void append_path(lcg& rng, std::string& out) {
  if (rng.below(4) == 0)
    out += "C:\\Games\\";
  for (std::uint32_t depth = 1 + rng.below(3); depth > 0; --depth) {
    out += pick(rng, dirs);
    out += '\\';
  }
  out += pick(rng, names);
  out += std::to_string(rng.below(100));
  out += '.';
  out += pick(rng, exts);
}

void append_line(lcg& rng, std::string& out) {
  switch (rng.below(4)) {
    case 0:
      out += "; Comment About The Level Layout And Music Cues";
      break;
    case 1:
      out += pick(rng, keys);
      out += " = ";
      append_path(rng, out);
      break;
    case 2:
      out += "load ";
      append_path(rng, out);
      out += ' ';
      append_path(rng, out);
      break;
    default:
      out += pick(rng, keys);
      out += '=';
      append_path(rng, out);
      break;
  }
  out += rng.below(3) == 0 ? "\r\n" : "\n";
}

std::string text_of_size(lcg& rng, std::size_t size) {
  std::string text;
  while (text.size() < size)
    append_line(rng, text);
  return text;
}

// A single line of paths separated by spaces.
std::string one_line_of_size(lcg& rng, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    append_path(rng, text);
    text += ' ';
  }
  text += '\n';
  return text;
}

bool write(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_corpus many|small|big|oneline DIR\n");
    return 2;
  }
  std::string kind = argv[1];
  std::string dir = argv[2];
  lcg rng{20261216};
  bool ok = true;
  if (kind == "many" || kind == "small") {
    int files = kind == "many" ? 4000 : 2000;
    for (int i = 0; i < files && ok; ++i) {
      std::size_t size = 512 + rng.below(4096);
      ok = write(dir + "/file" + std::to_string(i) + ".txt",
                 text_of_size(rng, size));
    }
  } else if (kind == "big") {
    for (int i = 0; i < 16 && ok; ++i) {
      ok = write(dir + "/big" + std::to_string(i) + ".txt",
                 text_of_size(rng, 6u << 20));
    }
  } else if (kind == "oneline") {
    ok = write(dir + "/line.txt", one_line_of_size(rng, 40u << 20));
  } else {
    std::fprintf(stderr, "make_corpus: unknown corpus %s\n", argv[1]);
    return 2;
  }
  if (!ok)
    std::perror("make_corpus");
  return ok ? 0 : 1;
}
