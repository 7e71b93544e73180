# Writes jsonrw.data, the one-line document of the JSON benchmark: about 20 MB of records with ints,
# floats, texts with escapes, bools, nulls, arrays and nested objects.
import json

records = []
for i in range(105000):
    records.append({
        "id": i,
        "name": f"user {i}",
        "email": f"user{i}@example.org",
        "score": i + 0.5,
        "ratio": (i % 1000) / 8 + 0.125,
        "active": i % 3 == 0,
        "note": None if i % 5 else f"line one\nline \"two\" {i}",
        "tags": ["alpha", "beta", "gamma"][: i % 4],
        "pos": {"x": i % 640, "y": i % 480, "path": [1, 2, 3, i % 7]},
    })
with open("jsonrw.data", "w") as f:
    json.dump({"version": 1, "records": records}, f, separators=(",", ":"))
    f.write("\n")
