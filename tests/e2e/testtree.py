"""Small real files for the trees the checks search."""

from x11desktop import png_bytes


def red_png(width, height):
    """A solid red picture: easy to find on the screen."""
    return png_bytes(width, height, b"\xff\x00\x00" * (width * height))


def landscape_png(width, height):
    """A sky, a sun and two hills: a picture that looks like one."""
    rgb = bytearray()
    sun_x, sun_y, sun_r = width * 0.72, height * 0.28, height * 0.12
    for y in range(height):
        t = y / height
        sky = (int(90 + 120 * t), int(150 + 80 * t), 235)
        for x in range(width):
            far = height * (0.62 - 0.08 * ((x / width - 0.35) ** 2 * 4))
            near = height * (0.78 - 0.10 * ((x / width - 0.8) ** 2 * 3))
            if y > near:
                colour = (70, 140 - int(40 * t), 60)
            elif y > far:
                colour = (110, 170 - int(30 * t), 90)
            elif (x - sun_x) ** 2 + (y - sun_y) ** 2 < sun_r ** 2:
                colour = (250, 210, 90)
            else:
                colour = sky
            rgb += bytes(colour)
    return png_bytes(width, height, bytes(rgb))
