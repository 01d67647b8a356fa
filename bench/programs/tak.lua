local function tak(x, y, z)
  if not (y < x) then return z end
  return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
end
local total, i = 0, 0
while i < 240 do
  total = total + tak(18, 12, 6)
  i = i + 1
end
print(total)
