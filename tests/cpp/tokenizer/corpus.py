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


def corpus(special_tokens: list[str] | None = None, seed: int = 0) -> list[str]:
    rng = random.Random(seed)
    texts = list(FIXED) + _stdlib_chunks(rng)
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
