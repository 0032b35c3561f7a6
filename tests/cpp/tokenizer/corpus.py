"""The text corpus of the differential tokenizer test and the tokenizer benchmark."""
import pathlib
import random
import sysconfig


def _stdlib_chunks(rng: random.Random) -> list[str]:
    lib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    chunks = []
    for name in ["this.py", "textwrap.py", "heapq.py", "fractions.py", "email/message.py", "http/cookies.py"]:
        p = lib / name
        if not p.is_file():
            continue
        text = p.read_text(encoding="utf-8", errors="replace")
        pos = 0
        while pos < len(text) and len(chunks) < 400:
            size = rng.choice([40, 120, 400, 1500])
            chunks.append(text[pos:pos + size])
            pos += size
    return chunks


FIXED = [
    "",
    " ",
    "Hello world",
    " Hello  world ",
    "The quick brown fox jumps over the lazy dog. It's 12:30 and I'm late; you'll see, we'd've known.",
    "I'VE DONE IT. She'S here. 'tis the season",
    "東京は日本の首都です。北京是中国的首都。서울은 한국의 수도입니다.",
    "Emoji: 😀🎉👍🏽 👨‍👩‍👧‍👦 🇫🇷 and astral 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𠀀𠀁 ",
    "Combining: e\u0301 a\u0308 n\u0303 o\u0302\u0323 Å Å ﬁ ｆｕｌｌ ① ²",
    "Ünïcödé café naïve façade ΣΊΣΥΦΟΣ ΌΣΟΣ İstanbul ǅ",
    "tabs\tand\t\ttabs\nnewlines\n\n\nand\r\nwindows\r\n   spaces    ",
    "      leading and trailing      ",
    "\n\n\n",
    "\u00a0no-break\u2003em-space\u3000ideographic\u2028line-sep\u200bzero-width",
    "Digits 0 1 12 123 1234 12345 3.14159 1e-9 1,000,000 ٣٤٥ ۶۷ ४५",
    "Invalid-looking: \\xff\\xfe <0xFF> <0x41> \ufffd\ufffd ÿþ \x00\x01\x7f control",
    "def f(x):\n    return x ** 2  # square\n\nclass A:\n\tpass\n",
    "<html><body><p class=\"x\">Hi &amp; bye</p></body></html>",
    "MixedCASE camelCase snake_case kebab-case SCREAMING_CASE",
    "!!!???...,,,;;;:::---___***",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "Ｆｕｌｌｗｉｄｔｈ ＡＢＣ ｶﾀｶﾅ ㌀ ㍻",
    "Русский текст, Ελληνικά, עברית, العربية, हिन्दी, ไทย",
]


# Code point ranges that random texts draw from: ASCII, Latin, combining marks, Greek, Cyrillic,
# Hebrew, Arabic, Devanagari, Thai, Hangul, CJK, fullwidth forms, emoji and other astral planes.
RANGES = [
    (0x20, 0x7E), (0x09, 0x0D), (0xA0, 0x24F), (0x300, 0x36F), (0x370, 0x3FF), (0x400, 0x4FF),
    (0x5D0, 0x5EA), (0x600, 0x6FF), (0x900, 0x97F), (0xE00, 0xE7F), (0x2000, 0x206F), (0x3000, 0x30FF),
    (0x4E00, 0x4FFF), (0xAC00, 0xAD00), (0xFF00, 0xFFEF), (0x1F300, 0x1F64F), (0x1D400, 0x1D7FF), (0x20000, 0x200FF),
]


def _random_texts(rng: random.Random, count: int) -> list[str]:
    texts = []
    for _ in range(count):
        chars = []
        for _ in range(rng.randint(1, 60)):
            lo, hi = rng.choice(RANGES)
            c = rng.randint(lo, hi)
            if 0xD800 <= c <= 0xDFFF:
                continue
            chars.append(chr(c) * rng.choice([1, 1, 1, 2, 5]))
        texts.append("".join(chars))
    return texts


def corpus(special_tokens: list[str] | None = None, seed: int = 0) -> list[str]:
    rng = random.Random(seed)
    texts = list(FIXED) + _stdlib_chunks(rng) + _random_texts(rng, 150)
    for tok in (special_tokens or [])[:12]:
        texts += [
            f"{tok}Hello world{tok}",
            f"before {tok} after",
            f"  {tok}  \n{tok}{tok}x",
            f"word{tok}word",
        ]
    return texts


def added_token_samples(tokenizer_json: dict) -> list[str]:
    added = tokenizer_json.get("added_tokens") or []
    special = [a["content"] for a in added if a.get("special")]
    plain = [a["content"] for a in added if not a.get("special")]
    rng = random.Random(1)
    picks = special[:6] + rng.sample(plain, min(6, len(plain)))
    return picks
