def tak(x, y, z):
    if not (y < x):
        return z
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))


def main():
    total = 0
    i = 0
    while i < 240:
        total = total + tak(18, 12, 6)
        i = i + 1
    print(total)


main()
