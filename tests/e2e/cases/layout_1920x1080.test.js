import { layoutCase } from '../lib/layout.js'

layoutCase(1920, 1080)
