local n = 1000000
local xs = {}
local x = 12345
for i = 1, n do
  x = (x * 1103515245 + 12345) % 2147483648
  xs[i] = x
end
table.sort(xs)
print(xs[1])
print(xs[n // 2 + 1])
print(xs[n])
