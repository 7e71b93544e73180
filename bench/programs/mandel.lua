local size = 400
local scale = size + 0.0
local inside = 0
local steps = 0
for y = 0, size - 1 do
  local ci = y * 2.5 / scale - 1.25
  for x = 0, size - 1 do
    local cr = x * 2.5 / scale - 2.0
    local zr, zi = 0.0, 0.0
    local n = 0
    while n < 100 and zr * zr + zi * zi <= 4.0 do
      local t = zr * zr - zi * zi + cr
      zi = 2.0 * zr * zi + ci
      zr = t
      n = n + 1
    end
    steps = steps + n
    if n == 100 then inside = inside + 1 end
  end
end
print(inside)
print(steps)
