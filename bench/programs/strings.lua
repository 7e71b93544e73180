local total = 0
for i = 0, 999999 do
  local line = string.format("item %d of %d", i, i * 2)
  total = total + #line
end
print(total)
