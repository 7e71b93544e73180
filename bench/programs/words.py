import re

words = ["The", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "AND",
         "then", "Runs", "away", "from", "a", "big", "Red", "barn", "where", "farmer", "keeps",
         "his", "old", "tractor", "Under", "tall", "green", "trees", "near", "river", "bank",
         "while", "children", "play", "with", "kites", "in", "windy", "Summer", "afternoons"]
n = len(words)
parts = []
x = 42
for i in range(700000):
    x = (x * 1103515245 + 12345) % 2147483648
    parts.append(words[x // 65536 % n])
text = " \t".join(parts)
counts = {}
for w in re.split(r"[ \t\n\r]+", text.lower()):
    if w:
        counts[w] = counts.get(w, 0) + 1
print(f"{len(text)} bytes, {len(counts)} words")
taken = set()
for rank in range(10):
    best, best_count = "", -1
    for w, c in counts.items():
        if w not in taken and (c > best_count or (c == best_count and w < best)):
            best, best_count = w, c
    taken.add(best)
    print(f"{best} {best_count}")
