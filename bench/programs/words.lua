local words = {"The", "quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "AND",
  "then", "Runs", "away", "from", "a", "big", "Red", "barn", "where", "farmer", "keeps",
  "his", "old", "tractor", "Under", "tall", "green", "trees", "near", "river", "bank",
  "while", "children", "play", "with", "kites", "in", "windy", "Summer", "afternoons"}
local n = #words
local parts = {}
local x = 42
for i = 1, 700000 do
  x = (x * 1103515245 + 12345) % 2147483648
  parts[i] = words[(x // 65536) % n + 1]
end
local text = table.concat(parts, " \t")
local counts, distinct = {}, 0
for w in string.gmatch(string.lower(text), "[^ \t\n\r]+") do
  local c = counts[w]
  if c then counts[w] = c + 1 else counts[w] = 1; distinct = distinct + 1 end
end
print(#text .. " bytes, " .. distinct .. " words")
local taken = {}
for rank = 1, 10 do
  local best, bestCount = "", -1
  for w, c in pairs(counts) do
    if not taken[w] and (c > bestCount or (c == bestCount and w < best)) then
      best, bestCount = w, c
    end
  end
  taken[best] = true
  print(best .. " " .. bestCount)
end
